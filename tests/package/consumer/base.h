// The consumer's own library named "base", beside veltra's.
#ifndef CONSUMER_BASE_H_
#define CONSUMER_BASE_H_

#include <string>

namespace consumer {

std::string AccountOf(int user);

}  // namespace consumer

#endif  // CONSUMER_BASE_H_
