#include "api/endpoints.hpp"

namespace velkar::api {
void getSetupCurrent(Request& req, Response& res) { notFound(req, res); }
void getSetupAutoDiscover(Request& req, Response& res) { notFound(req, res); }
void postSetupValidate(Request& req, Response& res) { notFound(req, res); }
void postSetupBrowse(Request& req, Response& res) { notFound(req, res); }
void postSetupReset(Request& req, Response& res) { notFound(req, res); }
}  // namespace velkar::api
