/*
 * Builds the answers handlers give, JSON or plain text, and keeps the step from a Fault to its
 * HTTP status in one place, so handlers name a kind of failure instead of a number.
 */
#include "api/answers.hpp"

namespace velkar::api {

void writeJson(Response& res, unsigned status, const util::json::value& v, JsonType type) {
    res.status = status;
    // Sniffed falls back to text/plain only when the handler has set no Content-Type before the
    // call; Named replaces whatever was there.
    if (type == JsonType::Named)
        res.setHeader("Content-Type", std::string(kJsonType));
    else if (res.header("Content-Type").empty())
        res.setHeader("Content-Type", std::string(kTextType));
    res.body = util::toJson(v);
    res.body.push_back('\n');
}

namespace {

unsigned statusOf(Fault f) {
    switch (f) {
        case Fault::BadInput: return 400;
        case Fault::NotFound: return 404;
        case Fault::Busy: return 409;
        case Fault::SaveFailed: return 500;
        case Fault::Upstream: return 502;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return 500;
}

}  // namespace

void writeText(Response& res, unsigned status, std::string_view text) {
    res.status = status;
    res.setHeader("Content-Type", std::string(kTextType));
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body.assign(text);
}

void answerError(Response& res, const ApiError& e) {
    writeText(res, statusOf(e.fault), e.message);
    res.body.push_back('\n');
    if (!e.kind.empty()) res.setHeader("X-Velkar-Error", e.kind);
}

void answerNotFound(Response& res) { answerError(res, {Fault::NotFound, std::string(kNotFoundText)}); }

util::Result<util::json::value> decodeBody(const Request& req) { return util::parseFirstValue(req.body); }

}  // namespace velkar::api
