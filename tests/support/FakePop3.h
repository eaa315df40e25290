#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/Clients.h"

namespace wf::test {

// A POP3 server held in memory: what each login finds there, and the logins it was asked for.
// Its clients run on the transfer worker's thread while the test reads the logins on its own;
// set the mailbox and waitForCancel before the first receive starts.
class FakePop3Server {
 public:
  struct Login {
    std::string host, user, password;
    bool operator==(const Login&) const = default;
  };
  struct Message {
    std::string identifier;
    ReceivedMail mail;
  };

  // The messages found by the login numbered n (from 1); none when unset.
  std::function<std::vector<Message>(int n)> mailbox;
  // Connect waits for Cancel and then fails with "cancelled", as a server that never answers.
  bool waitForCancel = false;

  std::vector<Login> Logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  std::vector<std::string> Users() const {
    std::vector<std::string> users;
    for (const Login& login : Logins()) users.push_back(login.user);
    return users;
  }
  // The identifiers of the messages deleted by sessions that ended normally.
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }
  void AddDeleted(const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    deleted_.insert(deleted_.end(), identifiers.begin(), identifiers.end());
  }
  // The number of this login, from 1.
  int AddLogin(Login login) {
    std::lock_guard lock(mutex_);
    logins_.push_back(std::move(login));
    return static_cast<int>(logins_.size());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Login> logins_;
  std::vector<std::string> deleted_;
};

// A client of a FakePop3Server.
class FakePop3 final : public Pop3Client {
 public:
  FakePop3(std::shared_ptr<FakePop3Server> server, CancelToken cancel)
      : server_(std::move(server)), cancel_(std::move(cancel)) {}
  void SetAttachFilePath(const std::string&) override {}
  void Connect(const std::string& host, const std::string& user,
               const std::string& password) override {
    const int login = server_->AddLogin({host, user, password});
    if (server_->waitForCancel) {
      while (!cancel_->load()) std::this_thread::yield();
      throw TransferFailure("cancelled");
    }
    if (server_->mailbox) messages_ = server_->mailbox(login);
    listed_.clear();
    for (const auto& message : messages_) listed_.push_back(message.identifier);
    connected_ = true;
  }
  bool Connected() const override { return connected_; }
  void Disconnect() override {
    if (connected_) server_->AddDeleted(deleting_);
    deleting_.clear();
    connected_ = false;
  }
  int MessageCount() const override { return static_cast<int>(messages_.size()); }
  void GetMailMessage(int n) override { current_ = n - 1; }
  const std::string& Identifier() const override {
    return Current() ? messages_[current_].identifier : none_;
  }
  const ReceivedMail& Content() override {
    if (!Current()) throw TransferFailure("no such message");
    return messages_[current_].mail;
  }
  const std::vector<std::string>& ListedIdentifiers() override { return listed_; }
  void Delete(int n) override {
    if (n >= 1 && n <= static_cast<int>(messages_.size()))
      deleting_.push_back(messages_[n - 1].identifier);
  }

 private:
  bool Current() const { return current_ >= 0 && current_ < static_cast<int>(messages_.size()); }
  std::shared_ptr<FakePop3Server> server_;
  CancelToken cancel_;
  bool connected_ = false;
  std::vector<FakePop3Server::Message> messages_;
  std::vector<std::string> listed_;
  std::vector<std::string> deleting_;  // taken back unless the session ends normally
  int current_ = -1;
  std::string none_;
};

// Clients of server, one for each transfer.
inline Pop3Factory FakePop3Factory(std::shared_ptr<FakePop3Server> server) {
  return [server = std::move(server)](CancelToken cancel) {
    return std::make_unique<FakePop3>(server, std::move(cancel));
  };
}

}  // namespace wf::test
