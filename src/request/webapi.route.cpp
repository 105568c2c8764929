#include "webapi.route.hpp"

#include <optional>
#include <stdexcept>

namespace webapi {

TResponse TRoute::Execute(TRequestGuard* Guard, std::string_view Address, IAnswerSink* Sink) {
  FGuard = Guard;
  FAddress = Address;
  FSink = Sink;
  Response.Code = 404;
  if (ValidateParams() && WindowAllowed() && Authorize()) {
    AdjustDates();
    Process();
  }
  return Response;
}

// Refuses by default, so a route that does not override this answers 401 and never reaches
// Process.
bool TRoute::Authorize() {
  Response.Code = 401;
  return false;
}

void TRoute::AdjustDates() {
  if (FRequest.isDateModifierApplied() && FDaoFactory != nullptr)
    FUserOffset = InfoDaoBesideRoute()->getUserKeyTimezone(FRequest, true);
}

// On the route's own session when it holds one: a second borrow while the first is held can wait for
// sessions that requests like this one hold (hold-and-wait).
std::shared_ptr<IInfoDao> TRoute::InfoDaoBesideRoute() const {
  IDao* holder = RouteDao();
  return holder != nullptr ? DaoFactory().CreateInfoDaoBeside(*holder) : DaoFactory().CreateInfoDao();
}

void TRoute::Process() {
  Response.Code = 200;
}

// Why the keys were refused, in words fit for the client (never the keys themselves).
std::string TRoute::refusedReason() const {
  return FRequest.UserKey().empty() && FRequest.ApiKey().empty()
             ? "no keys: give them in the path or as HTTP Basic credentials"
             : "the user key and API key are refused";
}

bool TRoute::CheckKeys(IDao& Dao) {
  const bool guarded = FGuard != nullptr && !FRequest.IsMasterAccess();
  TRequestGuard::TAdmission admission;
  if (guarded) {
    admission = FGuard->Admit(FAddress, FRequest.UserKey(), FRequest.ApiKey());
    if (admission.Verdict != TRequestGuard::TVerdict::Check) {
      const bool limited = admission.Verdict == TRequestGuard::TVerdict::Limit;
      Response.Code = limited ? 429 : 401;
      Response.RetryAfterSeconds = limited ? admission.RetryAfterSeconds : 0;
      Response.Reason =
          limited ? "too many refused keys from this address: try again later" : refusedReason();
      return false;
    }
  }
  // Should the check throw (an outage), the admission gives back what it held as it goes out of scope.
  const bool valid = Dao.isValidApiKey(FRequest);
  admission.Record(valid);
  if (!valid) {
    Response.Code = 401;
    Response.Reason = refusedReason();
  }
  return valid;
}

// Windows made by a date modifier are exempt; only explicit ones are measured.
bool TRoute::WindowAllowed() {
  const bool allowed = FGuard == nullptr || FRequest.isDateModifierApplied() ||
                       FGuard->WindowAllowed(FRequest.StartTime(), FRequest.EndTime());
  if (!allowed) {
    Response.Code = 400;
    Response.Reason = "the window is longer than this service answers (max_window_days)";
  }
  return allowed;
}

bool TRoute::RequireWindow() {
  const bool complete = FRequest.StartTime().IsSet() && FRequest.EndTime().IsSet();
  if (!complete) {
    Response.Code = 400;
    Response.Reason =
        "a window is needed: start_time and end_time, or one of today, yesterday, lasthour, last24hours, "
        "last7days, last28days";
  }
  return complete;
}

// Every document is one array: a batch's document without its brackets is its elements, and the elements of
// all batches joined by commas are the document of the whole list, byte for byte. A list that came in one
// batch is that batch's document as it stands.
void TRoute::WriteDocument(const std::function<void(const TPartSink&)>& Produce) {
  const std::string contentType = Formatter().GetContentType();
  if (FSink != nullptr) FSink->Open(contentType);
  std::string body;
  const auto add = [&](std::string_view text) {
    if (FSink != nullptr)
      FSink->Write(text);
    else
      body += text;
  };
  std::optional<std::string> first;  // held until a second part shows it must be joined
  bool joining = false, any = false;
  const auto join = [&](std::string&& part) {
    if (part.size() < 2 || part.front() != '[' || part.back() != ']')
      throw std::logic_error("a document part is no array");
    if (part.size() == 2) return;
    // The part's own opening bracket becomes the separator (or the document's bracket).
    part.front() = any ? ',' : '[';
    part.pop_back();
    any = true;
    add(part);
  };
  Produce([&](std::string&& part) {
    if (!first && !joining) {
      first = std::move(part);
      return;
    }
    if (!joining) {
      joining = true;
      join(std::move(*first));
      first.reset();
    }
    join(std::move(part));
  });
  if (joining)
    add(any ? "]" : "[]");
  else
    add(first ? *first : std::string("[]"));
  Response.Fill(200, std::move(body), contentType);
  Response.Sunk = FSink != nullptr;
}

const TDaoFactory& TRoute::DaoFactory() const {
  if (FDaoFactory == nullptr) throw std::logic_error("route built without a DAO factory");
  return *FDaoFactory;
}

const IFormatter& TRoute::Formatter() const {
  if (FFormatter == nullptr) throw std::logic_error("route built without a formatter");
  return *FFormatter;
}

const IFormatter& TRoute::StampFormatter() {
  const IFormatter& plain = Formatter();
  if (!plain.StampsNameOffset()) return plain;
  if (!FUserOffset) FUserOffset = InfoDaoBesideRoute()->getUserKeyTimezone(FRequest, false);
  FStampFormatter = plain.ForUtcOffset((*FUserOffset)[0] * 60 + (*FUserOffset)[1]);
  return FStampFormatter != nullptr ? *FStampFormatter : plain;
}

}  // namespace webapi
