#include "api/answers.hpp"

namespace velkar::api {

void writeJson(Response& res, unsigned status, const util::json::value& v, bool withType) {
    res.status = status;
    if (withType) res.setHeader("Content-Type", std::string(kJsonType));
    else if (res.header("Content-Type").empty()) res.setHeader("Content-Type", std::string(kTextType));
    res.body = util::toJson(v);
    res.body.push_back('\n');
}

void writeTextError(Response& res, unsigned status, std::string_view message) {
    res.status = status;
    res.setHeader("Content-Type", std::string(kTextType));
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body.assign(message);
    res.body.push_back('\n');
}

util::Result<util::json::value> decodeBody(const Request& req) { return util::parseFirstValue(req.body); }

}  // namespace velkar::api
