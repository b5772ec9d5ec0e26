#pragma once
// Plugins: the registry and its commands, package installation, actions run from macro steps (at once, each
// on a thread of its own, or summed by the coalescer and run on a small pool), reads for key screens and the
// test.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/plugins/plantilla.hpp"
#include "src/platform/http_client.hpp"
#include "src/plugins/registry.hpp"
#include "src/sequences/facilities.hpp"
#include "src/contracts/facilities.hpp"
#include "src/contracts/result.hpp"
#include "src/contracts/services.hpp"

namespace teko {

// What the plugins need from the rest of the program. `default_plugins_deps` sets the members that come from
// the core library; the program (src/main_entry.cpp) adds the HTTP client, the chooser and the launcher.
struct PluginsDeps {
  std::function<std::filesystem::path()> plugins_dir;
  std::shared_ptr<HttpClient> http;
  std::function<Json()> config_load;
  std::function<void(const Json& patch)> config_update;
  // The file chooser; none when the user cancels or no chooser exists.
  std::function<std::optional<std::string>(const std::string& title, const std::vector<FileFilter>&)> pick_file;
  // Opens a URI with the desktop's default handler.
  std::function<Result<>(const std::string& uri)> open_uri;
  // One "[plugins]" line for the standard error stream, without its line break.
  std::function<void(const std::string& line)> diag;
  // Copies a plugin's tree into the plugins folder; the first failure's text.
  std::function<std::optional<std::string>(const std::filesystem::path& from, const std::filesystem::path& to)>
      copy_tree;
  // Threads that run the coalescer's batches; actions run at once never use them.
  unsigned action_workers = 8;
  // How many actions of one plugin run at once, each on a thread of its own; a further one while that many
  // are under way is dropped (not queued), so a plugin whose server does not answer holds only these.
  unsigned runs_per_plugin = 4;
  // How many reads of one plugin run at once, each on a thread of the plugin's own (never the shared pool);
  // later reads of that plugin wait their turn, and one waiting read of a view serves every caller of it.
  unsigned reads_per_plugin = 4;
  // The coalescer's period while values wait in a batch; with none waiting it does not run at all.
  std::chrono::milliseconds tick_period{15};
  // Arms a repeating timer whose tick runs every period until it answers false; empty: a thread of the
  // service's own that sleeps until a batch begins.
  std::function<void(std::chrono::milliseconds, std::function<bool()>)> add_timer;
  std::function<std::chrono::steady_clock::time_point()> now;
  // One line for the log file: the libraries' own texts behind the program's messages.
  std::function<void(const std::string& line)> log;
};
PluginsDeps default_plugins_deps();

// One request with its retries: the response's JSON (null for an empty or non-JSON body), or the last
// failure in the program's own words (the library's text goes to `log`). `keep_going`, when set, is asked
// before every retry: false ends the request there. `cancelled`, when set, is asked while a transfer runs:
// true ends it at once and no retry follows.
Result<Json> send_plugin_request(HttpClient& http, const PeticionPlugin& request,
                                 const std::function<bool()>& keep_going = {},
                                 const std::function<void(const std::string&)>& log = {},
                                 const std::function<bool()>& cancelled = {});
// The program's text for a failed transfer, from the HTTP library's generic text.
std::string plugin_transfer_error(const std::string& library_text);
// A value read from a view: the whole text as a decimal number, "inf", "infinity" or "nan".
std::optional<double> parse_plugin_number(const std::string& text);

class PluginsServiceImpl final : public PluginsService,
                                 public PluginActions,
                                 public std::enable_shared_from_this<PluginsServiceImpl> {
 public:
  explicit PluginsServiceImpl(PluginsDeps deps);
  ~PluginsServiceImpl() override;

  // ---- PluginsService
  void start(AppHandle app) override;
  CommandResult list(AppHandle) override;
  CommandResult install() override;
  CommandResult uninstall(const std::string& id) override;
  CommandResult set_enabled(const std::string& id, bool enabled) override;
  CommandResult get_settings(const std::string& id) override;
  CommandResult set_settings(const std::string& id, const Json& patch) override;
  CommandResult test(const std::string& id, const Json& values) override;
  CommandResult read(const std::string& id, const Json& op) override;
  void read_later(const std::string& id, const Json& op, const Json& ticket,
                  std::function<void(CommandResult)> done) override;
  CommandResult cancel_reads(const Json& tickets) override;
  CommandResult open_folder() override;

  // ---- PluginActions
  void trigger_plugin_action(std::shared_ptr<App> app, const std::string& plugin, const std::string& op,
                             double value) override;

  // The bodies, callable directly.
  void start_plugins();
  Json plugins_list();
  Json plugins_install_body(const std::filesystem::path& archive);
  void perform_plugin_action(const std::string& id, const std::string& op, double value);
  Json plugins_read_body(const std::string& id, const std::string& op, const std::function<bool()>& cancelled = {});
  Json plugins_test_body(const std::string& id, const Json& values);
  std::optional<Manifiesto> installed_manifest(const std::string& id);
  // Whether the coalescer holds nothing: no batch filling and no run under way.
  bool coalescer_idle();
  // Whether the coalescer's timer runs (only while a batch waits).
  bool coalescer_ticking();
  Estado& estado() { return estado_; }
  // Reads under way on their threads now, of every plugin.
  int reads_running();

 private:
  // Callers of one read: each answered once, with the read's reply or, withdrawn, with {"ok": false}.
  struct ReadWaiter {
    std::string ticket;  // empty: the caller cannot withdraw
    std::function<void(CommandResult)> done;
  };
  struct ReadJob {
    std::string plugin;
    std::string op;
    std::vector<ReadWaiter> waiters;
    bool started = false;
    // Set once every caller has withdrawn: the request under way ends at once.
    std::atomic<bool> abandoned{false};
  };
  // A plugin's reads: those waiting their turn and how many of its threads run.
  struct ReadLane {
    std::deque<std::shared_ptr<ReadJob>> waiting;
    unsigned running = 0;
  };
  void read_lane_main(const std::string& plugin);

  void submit(std::function<void()> job);
  void worker_main();
  void tick_main();
  // One pass of the coalescer; answers whether a batch still waits (the timer goes on).
  bool tick_once();
  void arm_tick();
  void run_batch(const EjecucionPendiente& run);
  // The thread of an action run at once: the run, then its plugin's place is given back.
  void run_now(const EjecucionPendiente& run);
  // Gives a run's place back (its thread ended, or never began).
  void run_ended(const std::string& plugin);
  // The registered manifest with its installation's generation.
  std::optional<std::pair<Manifiesto, std::uint64_t>> installed_plugin(const std::string& id);
  // Asked between a request's attempts: false once that installation of the plugin is gone.
  std::function<bool()> while_installed(const std::string& id, std::uint64_t generation);

  PluginsDeps deps_;
  Estado estado_;
  std::mutex install_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::condition_variable tick_cv_;
  bool tick_wake_ = false;  // under queue_mutex_
  // Under estado_.mutex: whether the timer runs, when it last ran, the next installation generation.
  bool tick_armed_ = false;
  std::chrono::steady_clock::time_point tick_previous_;
  std::uint64_t next_generation_ = 1;
  std::vector<std::thread> threads_;
  bool started_ = false;

  // Actions run at once: how many each plugin has under way and how many of their threads live.
  std::mutex runs_mutex_;
  std::condition_variable runs_gone_;
  std::map<std::string, unsigned> runs_by_plugin_;
  int run_threads_ = 0;
  bool runs_stopping_ = false;
  // Set as the service ends: every action's request under way (at once or in a batch) stops.
  std::atomic<bool> actions_abandoned_{false};

  std::mutex reads_mutex_;
  std::condition_variable reads_gone_;
  std::map<std::string, ReadLane> read_lanes_;
  std::map<std::string, std::shared_ptr<ReadJob>> read_tickets_;
  std::set<std::shared_ptr<ReadJob>> reads_under_way_;
  int read_threads_ = 0;
  bool reads_stopping_ = false;
};

}  // namespace teko
