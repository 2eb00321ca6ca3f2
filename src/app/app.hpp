// The process's main flow: start-up, serving until Quit, orderly way out.
//
// Inputs and state: the runtime record (runtime.hpp) is read once here and
// handed down; run() owns the configuration store, the engine (which owns
// the digest cache and the per-target locks), the hub, the notifier (which
// holds the favicon) and the scheduler, and passes them by reference or
// shared pointer. Nothing below this layer reads the environment or keeps
// process-wide state of its own.
//
// Threads: every thread belongs to an object that ends it on purpose. The
// server joins its I/O threads in shutdown() and its worker pool joins its
// workers; the notifier joins its notice tasks in close(); analysis and
// download pools are joined before their call returns; the tray's menu task
// and the command line's interrupt watcher are jthreads of the function that
// starts them. The auto-sync task is detached, on purpose: it shares
// ownership of all it uses, so the way out never waits for a cycle. So is
// the wait for a running Velkar installer (update_setup.hpp): the installer
// ends this process and waits for it to end. The update task itself is
// joined by the updater on the way out (its check or download cancelled).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/runtime.hpp"
#include "shell/config_store.hpp"
#include "sync/engine.hpp"

namespace velkar::app {

// Returns the exit status.
int run();

// Ends the process at once with status: logs flushed, no destructors run, no
// thread waited for (work still running ends with the process).
[[noreturn]] void endProcess(int status);

// The sync engine's settings from the runtime record, with baseURL (valid,
// without a trailing slash) as its server; the admin's key is read through
// config, the process's one store of config.json, at every check.
sync::EngineSettings syncEngineSettings(const Runtime& rt, std::string baseURL,
                                        std::shared_ptr<const shell::ConfigStore> config);

// The admin's key for the server at baseURL as cfg holds it: the key of its
// sync_servers entry, else sync_server_key while that belongs to it (the
// server joined, or whichever is used when none was joined), else "".
std::string configuredKeyFor(const shell::Config& cfg, const std::string& baseURL);

// The engine of the main server (built from mainSettings) and one for each
// of rt.otherServers that shares its connections, caches, locks and stores;
// every engine knows every server followed. settingsFor gives an other
// server's own settings (its baseURL and trust callbacks).
sync::Engines buildEngines(const Runtime& rt, sync::EngineSettings mainSettings, sync::EngineClients clients,
                           const std::function<sync::EngineSettings(const std::string& baseURL)>& settingsFor);

}  // namespace velkar::app
