#pragma once
// One page call as the command layer sees it, and how it is answered.
#include "error/error.hpp"

#include <boost/system/result.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace corvelle::commands {

// A command's outcome: the reply as JSON text, or the error the page's promise rejects with.
using Answer = boost::system::result<std::string, core::CoreError>;

// Answers the page once. `ok` false rejects the promise with `json` (an error object, or a plain JSON string
// for the permission check's refusal). Any thread; later answers are ignored.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void resolve(std::string json) { answer(true, std::move(json)); }
  void reject(std::string json) { answer(false, std::move(json)); }
  void answer(Answer const& a);

 private:
  void answer(bool ok, std::string json);
  Sink sink_;
  std::atomic<bool> done_{false};
};

struct Call {
  std::string name;
  std::string args;  // the arguments as JSON text, exactly as the page sent them
  std::shared_ptr<Reply> reply;
};

}  // namespace corvelle::commands
