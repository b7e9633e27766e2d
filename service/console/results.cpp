// The console's side of the technician's result for the customer: save the draft, publish
// it, withdraw what is published. Each answers with the result as stored.
#include "service/cases/results.h"
#include "service/cases/views.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

using cases::ResultStatus;
using store::ResultRecord;

using nlohmann::json;

namespace {

cases::Actor actor_of(const ConsoleCall& call) {
    return {call.who->account, call.request.head.client_address};
}

ConsoleResult result_answer(ResultStatus status, const ResultRecord& result) {
    switch (status) {
        case ResultStatus::Ok:
            return http::answer(200, {{"result", cases::result_view(result)}});
        case ResultStatus::NoSuchCase:
            return http::error(404, "no_such_case");
        case ResultStatus::NoDraft:
            return http::error(409, "no_draft");
        case ResultStatus::InvalidText:
            return http::error(400, "result_text_invalid");
        case ResultStatus::Failed:
            break;
    }
    return http::error(503, "database_unavailable");
}

}  // namespace

ConsoleResult save_result(ConsoleContext& console, const ConsoleCall& call) {
    http::HttpResponse refusal;
    const std::optional<json> body = object_body(call.request, refusal);
    if (!body) return refusal;
    const auto text = body->find("text");
    if (text == body->end() || !text->is_string()) return http::error(400, "result_text_invalid");
    ResultRecord result;
    const ResultStatus status =
        save_result_draft(console.store, console.audit, actor_of(call), call.param("case"),
                          text->get<std::string>(), call.now, result);
    return result_answer(status, result);
}

ConsoleResult publish_result(ConsoleContext& console, const ConsoleCall& call) {
    ResultRecord result;
    const ResultStatus status = cases::publish_result(console.store, console.audit, actor_of(call),
                                                      call.param("case"), call.now, result);
    return result_answer(status, result);
}

ConsoleResult withdraw_result(ConsoleContext& console, const ConsoleCall& call) {
    ResultRecord result;
    const ResultStatus status = cases::withdraw_result(console.store, console.audit, actor_of(call),
                                                       call.param("case"), call.now, result);
    return result_answer(status, result);
}

}  // namespace console
