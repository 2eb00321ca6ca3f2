#include "api/endpoints.hpp"

namespace velkar::api {
void getAutoSync(Request& req, Response& res) { notFound(req, res); }
void postAutoSync(Request& req, Response& res) { notFound(req, res); }
void getAutostart(Request& req, Response& res) { notFound(req, res); }
void postAutostart(Request& req, Response& res) { notFound(req, res); }
void getLanguage(Request& req, Response& res) { notFound(req, res); }
void postLanguage(Request& req, Response& res) { notFound(req, res); }
}  // namespace velkar::api
