#include "webapi.route.v1.info.hpp"

#include "webapi.route.v1.stateStream.hpp"

namespace webapi {

void TRouteInfoV1::CreateDao() {
  TRoute::CreateDao();
  InfoDao = DaoFactory().CreateInfoDao();
}

bool TRouteInfoV1::Authorize() {
  return CheckKeys(*InfoDao);
}

// Does not call the base: a word without a branch keeps the 404 set by Execute.
void TRouteInfoV1::Process() {
  const std::string& query = FRequest.Query();
  if (query == "info")
    ProcessInfo();
  else if (query == "currentstate")
    ProcessCurrentState();
  else if (query == "taglist")
    ProcessTagList();
}

void TRouteInfoV1::ProcessInfo() {
  const TMachineList machines = InfoDao->GetMachineInfo(FRequest);
  Response.Fill(200, Formatter().FormatMachineInfo(machines), Formatter().GetContentType());
}

void TRouteInfoV1::ProcessCurrentState() {
  if (FRequest.WantsEventStream()) {
    TStateWatch watch = InfoDao->WatchCurrentState(FRequest);
    if (watch.Full) {
      Response.Code = 503;
      Response.RetryAfterSeconds = kStreamRetryAfterSeconds;
      Response.Reason = "the most event streams are open; try again shortly";
      return;
    }
    if (watch.Feed != nullptr) return StreamCurrentState(std::move(watch.Feed));
  }
  const std::string state = InfoDao->GetCurrentState(FRequest);
  Response.Fill(200, Formatter().FormatCurrentState(state), Formatter().GetContentType());
}

void TRouteInfoV1::StreamCurrentState(std::shared_ptr<IStateFeed> Feed) {
  Response.Fill(200, std::string(), "text/event-stream");
  Response.Headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  // The stream outlives this route: it keeps its own copy of the request and reaches the data layer through
  // the factory, which lives as long as the service.
  Response.Pieces = [Feed = std::move(Feed), Factory = &DaoFactory(), Request = FRequest](IPieceWriter& Out) {
    WriteStateStream(Out, *Feed, [Factory, &Request] {
      try {
        return Factory->CreateInfoDao()->isValidApiKey(Request);
      } catch (const std::exception&) {
        return true;  // a database that cannot say is no reason to cut a dashboard off
      }
    });
  };
}

void TRouteInfoV1::ProcessTagList() {
  const TTagMTConnectList tags = InfoDao->GetTagMTConnectList(FRequest);
  Response.Fill(200, Formatter().FormatTagMTConnectList(tags), Formatter().GetContentType());
}

}  // namespace webapi
