// The store writes of one login and how their answers read, shared by the
// synchronous and the asynchronous login. Private to the Manager's sources.
#ifndef VELTRA_CORE_MANAGER_INTERNAL_LOGIN_WRITES_H_
#define VELTRA_CORE_MANAGER_INTERNAL_LOGIN_WRITES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/core/manager/internal/manager_key.h"
#include "veltra/core/manager/manager.h"
#include "veltra/core/session/session.h"

namespace veltra::core::manager {

// A login's writes in one batch, in this order: the token record, the
// account mapping, the fresh session (expiring with the token), the account
// index entry. Built in
// place (its keys point into it), never moved.
class Manager::LoginWrites {
 public:
  LoginWrites(const Manager& m, std::string_view loginID, std::string_view device,
              std::string tokenValue, int64_t now);
  LoginWrites(const LoginWrites&) = delete;
  LoginWrites& operator=(const LoginWrites&) = delete;

  // The batch to apply (Storage::Apply moves the values out).
  std::span<adapter::Write> Batch() { return std::span(writes_, count_); }

  // The login's answer from the batch's (one status per write): success,
  // or the error of its first failed write ("failed to save account
  // mapping: %w", "failed to index token: %w", or the token write's error
  // unchanged). On failure, Undo() and Unindex() tell what to take back.
  base::Status Judge(std::vector<base::Status> results);

  // The deletes that take back the writes that landed (none on success).
  std::span<adapter::Write> Undo() { return std::span(undo_, undoCount_); }
  // Whether the index entry landed and must be removed too, after Undo.
  bool Unindex() const { return unindex_; }

  const std::string& Token() const { return token_; }
  // The login id, read back from the index key.
  std::string_view LoginID() const {
    return IndexKey().substr(kPrefix.size() + std::string_view("tokens:").size());
  }
  // The account index's live members after the batch, 0 when the store did
  // not tell.
  size_t IndexMembers() const { return indexMembers_; }
  std::string_view IndexKey() const { return indexKey_; }
  int64_t Now() const { return now_; }

 private:
  // Adds the session's delete to undo_ when it landed, and marks the index
  // entry for removal when it did.
  void takeBack();

  const std::string token_;
  const int64_t now_;
  const std::shared_ptr<session::Session> session_;
  const Key tokenKey_;
  const std::string accountKey_;
  const Key indexKey_;
  adapter::Write writes_[4];
  size_t count_ = 4;
  bool sessionWritten_ = false;
  bool indexWritten_ = false;
  adapter::Write undo_[3];
  size_t undoCount_ = 0;
  bool unindex_ = false;
  size_t indexMembers_ = 0;  // told by the store through writes_' last
};

}  // namespace veltra::core::manager

#endif  // VELTRA_CORE_MANAGER_INTERNAL_LOGIN_WRITES_H_
