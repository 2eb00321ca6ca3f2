#include "api/endpoints.hpp"

namespace velkar::api {
void getSeriesList(Request& req, Response& res) { notFound(req, res); }
void postAnalyse(Request& req, Response& res) { notFound(req, res); }
void postDownload(Request& req, Response& res) { notFound(req, res); }
}  // namespace velkar::api
