// The API handlers, grouped by file: setup_endpoints.cpp, sync_endpoints.cpp,
// settings_endpoints.cpp. Each loads what it needs anew per request; what
// lives longer (the sync engine, the event hub) comes from route registration.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/event_hub.hpp"
#include "api/http_types.hpp"
#include "sync/engine.hpp"

namespace velkar::api {

// Setup: installation root, discovery, file dialog, reset.
void getSetupCurrent(Request& req, Response& res);
void getSetupAutoDiscover(Request& req, Response& res);
void postSetupValidate(Request& req, Response& res);
void postSetupBrowse(Request& req, Response& res);
void postSetupReset(Request& req, Response& res);

// Series list, analysis, download.
void getSeriesList(const sync::Engine& engine, Request& req, Response& res);
void postAnalyse(const sync::Engine& engine, EventHub& hub, Request& req, Response& res);
void postDownload(const sync::Engine& engine, EventHub& hub, Request& req, Response& res);

// Settings: auto-sync, autostart, language.
// Asks the auto-sync task for a cycle now (never waits); the argument is the reason.
using AutoSyncKick = std::function<void(std::string_view)>;
void getAutoSync(const sync::Engine& engine, Request& req, Response& res);
void postAutoSync(Request& req, Response& res, const AutoSyncKick& kick);
void getAutostart(Request& req, Response& res);
void postAutostart(Request& req, Response& res);
void getLanguage(Request& req, Response& res);
void postLanguage(Request& req, Response& res);
// The code when it is one of de, en, es, fr, hu, nl (byte for byte), else "en".
std::string normalizeLang(std::string_view code);

// Answer of a route whose handler does not exist yet: what the file server
// gives for an unknown path.
void notFound(Request& req, Response& res);

}  // namespace velkar::api
