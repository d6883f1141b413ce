// Links of the corvelle: scheme, from the first start's arguments or from a later start.
#include "agent/claim.hpp"
#include "shell/delivery.hpp"
#include "json/writer.hpp"
#include "handle/app.hpp"
#include "log/log.hpp"
#include "native/native.hpp"
#include "shell/link_forms.hpp"
#include "shell/navigation.hpp"
#include "shell/shell.hpp"
#include "shell/url_policy.hpp"
#include "shell/window.hpp"

namespace corvelle::shell {
namespace {

// A link that arrives while this many wait is not queued for the page, but handle_link still
// starts its job or opens its path.
constexpr std::size_t max_pending_links = 16;

// The task keeps `app` by reference across its co_await, so the App must outlive it; job_id is
// held by value in the coroutine.
runtime::Task<void> link_install_task(lib::App& app, std::string job_id) {
  auto* native = app.native.get();
  agent::AgentHandle agent = native ? native->agent : nullptr;
  if (!agent) {
    log::write(app, "link", "job " + job_id + " was not started: the background agent is not running");
    show_page(app, std::nullopt);
    co_return;
  }
  agent::LinkOutcome outcome = co_await agent::run_job_link(std::move(agent), job_id);
  log::write(app, "link", outcome.log_line);
  show_page(app, outcome.page);
}

}  // namespace

void on_second_instance(lib::App& app, std::vector<std::string> args, std::string) {
  show_main_window(app);
  if (auto link = first_link_argument(args)) handle_link(app, *link);
}

// The link is queued before show_page runs, because on an app page show_page may hand over the
// queue at once; queued later, it would miss that delivery. Refused text is logged by its length
// only.
void handle_link(lib::App& app, std::string text) {
  auto link = parse_link(text);
  if (!link) {
    log::write(app, "link",
               "a link of " + std::to_string(text.size()) + " bytes was not one of the four forms; dropped");
    return;
  }
  std::string canonical = link_text(*link);
  log::write(app, "link", canonical);
  show_main_window(app);
  if (auto* shell = app.shell.get()) {
    // The lock ends with this block: show_page takes the same mutex, which is not recursive.
    std::lock_guard l(shell->mutex);
    if (shell->state.pending_links.size() < max_pending_links) shell->state.pending_links.push_back(canonical);
  }
  if (auto const* job = std::get_if<JobLink>(&*link)) {
    spawn_link_install(app, job->job_id);
  } else {
    show_page(app, link_path(*link));
  }
}

void deliver_pending_links(lib::App& app, url::Url const& url) {
  auto* shell = app.shell.get();
  // Links stay queued while another page is shown, for a later app page to take.
  if (!shell || !is_app_page(shell->origin, url)) return;
  std::vector<std::string> links;
  {
    std::lock_guard l(shell->mutex);
    // Swapping under the lock gives each queued link to one caller only, even when two threads
    // deliver together, and leaves the mutex free during delivery.
    links.swap(shell->state.pending_links);
  }
  for (auto const& text : links) {
    json::Writer w;
    w.begin_object();
    w.key("url").string(text);
    w.end_object();
    bridge::deliver(app, "cv:deep_link", w.take());
  }
}

void deliver_pending_links_now(lib::App& app) {
  auto* shell = app.shell.get();
  if (!shell) return;
  if (auto current = shell->page.url()) deliver_pending_links(app, *current);
}

void spawn_link_install(lib::App& app, std::string job_id) {
  runtime::spawn(app.executor(), link_install_task(app, std::move(job_id)));
}

}  // namespace corvelle::shell
