/*
 * Builds errors as shared immutable reps linked through their causes, so copies of an error share
 * one rep and identity is that rep's address.
 */
#include "veltra/base/error.h"

#include <utility>

namespace veltra::base {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  // The joined text is finished before this step, because moving `cause` leaves it without a rep
  // to read.
  return Error(std::make_shared<const Rep>(
      Rep{std::move(text), std::make_unique<const Error>(std::move(cause))}));
}

bool Error::Is(const Error& target) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace veltra::base
