#pragma once
// A /24 behind a veth pair whose far end sits in a network namespace of its own, for tests that need servers on
// "other computers" of a real subnet: the app's sweep, probes and connections then cross a real link.
//
// This namespace (the test's own) gets v0 = 10.77.0.1/24 and the default route; the far namespace gets v1 with
// the host addresses the test adds (each a /32, with a route back to the /24). A socket stays in the namespace
// it was made in, so servers made inside run_far() listen at the far end, and a sweep of 10.77.0.0/24 finds
// exactly them; every other address of the /24 stays silent (its ARP requests go unanswered).
//
//   kit::FarSubnet far;
//   far.add_address("10.77.0.5");
//   auto tarvel = far.run_far([] {
//     kit::FakeTarvelOptions o;
//     o.host = "10.77.0.5";
//     return std::make_unique<kit::FakeTarvel>(o);
//   });
//
// Only in a process that owns its network namespace (the sealed *_e2e_test programs, or a child of
// run_in_private_net), and one FarSubnet at a time (the link's names are fixed). The constructor and the address
// changes throw std::runtime_error with the reason when the system refuses.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace corvelle::kit {

class FarSubnet {
 public:
  static constexpr char near_address[] = "10.77.0.1";

  FarSubnet();
  ~FarSubnet();  // removes the link; the far namespace goes with the last socket made in it
  FarSubnet(const FarSubnet&) = delete;
  FarSubnet& operator=(const FarSubnet&) = delete;

  void add_address(std::string const& host);
  void remove_address(std::string const& host);

  // Runs `f` on the far namespace's own thread (at once when called there) and returns its result (an
  // exception is passed on). Threads `f` starts are in the far namespace too.
  template <class F>
  auto run_far(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    run_on_far_thread([&task] { task(); });
    return result.get();
  }

 private:
  void run_on_far_thread(std::function<void()> const& job);  // returns when the job has run
  void far_thread_main();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool started_ = false;
  std::string start_error_;
  int far_tid_ = 0;
  std::thread thread_;
};

}  // namespace corvelle::kit
