#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "transfer/Clients.h"

namespace wf::test {

// Around a real client: runs a step of the test right after a given message went out, on the
// sending thread, so that the step can hold the send there or change what it meets next.
// after is given the count of messages sent so far, from 1.
class SteppedSmtp final : public SmtpClient {
 public:
  SteppedSmtp(std::unique_ptr<SmtpClient> real, std::function<void(int)> after)
      : real_(std::move(real)), after_(std::move(after)) {}
  void Connect(const std::string& host, const std::string& userId, const std::string& login,
               const std::string& password) override {
    real_->Connect(host, userId, login, password);
  }
  bool Connected() const override { return real_->Connected(); }
  void Disconnect() override { real_->Disconnect(); }
  void SendMail(const OutgoingMail& mail) override {
    real_->SendMail(mail);
    after_(++sent_);
  }

 private:
  std::unique_ptr<SmtpClient> real_;
  std::function<void(int)> after_;
  int sent_ = 0;
};

}  // namespace wf::test
