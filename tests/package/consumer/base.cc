/*
 * Builds the account name from a number: 7 gives user-7.
 */
#include "base.h"

namespace consumer {

std::string AccountOf(int user) { return "user-" + std::to_string(user); }

}  // namespace consumer
