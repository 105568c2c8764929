#pragma once
// A route answers one kind of request through a fixed sequence of steps.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "webapi.ds.http.hpp"
#include "webapi.ds.requestInfo.hpp"
#include "webapi.ds.response.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.route.daoFactory.hpp"
#include "webapi.route.formatter.hpp"

namespace webapi {

class TRoute {
 public:
  virtual ~TRoute() = default;
  TRoute(const TRoute&) = delete;
  TRoute& operator=(const TRoute&) = delete;

  // Builds a route and lets it obtain its data-access object (CreateDao) once it is fully constructed.
  template <class R, class... Args>
  static std::unique_ptr<TRoute> Make(Args&&... args) {
    std::unique_ptr<TRoute> route(new R(std::forward<Args>(args)...));
    route->CreateDao();
    return route;
  }

  // Runs the route once: ValidateParams, Authorize, AdjustDates, Process. With a guard, a window over its
  // cap is answered 400 after ValidateParams, and the key check consults it for the client at `Address`.
  // With a sink, long documents are written to it as their rows arrive.
  TResponse Execute(TRequestGuard* Guard = nullptr, std::string_view Address = {},
                    IAnswerSink* Sink = nullptr);

 protected:
  TRoute(TRequestInfo& Analyzer, std::shared_ptr<const IFormatter> Formatter, const TDaoFactory* DaoFactory)
      : FRequest(Analyzer), FFormatter(std::move(Formatter)), FDaoFactory(DaoFactory) {}

  virtual bool ValidateParams() { return true; }
  virtual bool Authorize();
  virtual void AdjustDates();
  virtual void Process();
  virtual void CreateDao() {}
  // The DAO the route obtained in CreateDao, if any; later lookups of the request share its session.
  virtual IDao* RouteDao() const { return nullptr; }

  // Asks the DAO about the request's keys; sets 401 when refused.
  bool CheckKeys(IDao& Dao);
  // False, with 400, when an explicit window is longer than the guard's cap.
  bool WindowAllowed();
  // True when the request has both ends of its time window; sets 400 otherwise.
  bool RequireWindow();
  // Answers 200 with a document of the formatter's that `Produce` hands over in parts, each the formatter's
  // document of a batch of elements: to the sink as they come when there is one, else into the response.
  using TPartSink = std::function<void(std::string&& Part)>;
  void WriteDocument(const std::function<void(const TPartSink&)>& Produce);

  // The shared collaborators; a route built without them fails loudly instead of dereferencing null.
  const TDaoFactory& DaoFactory() const;
  const IFormatter& Formatter() const;
  // The formatter for documents with time stamps: when stamps name the user's offset, one for the offset of
  // this request's user (asked of the database unless AdjustDates already did).
  const IFormatter& StampFormatter();

  TRequestInfo& FRequest;
  std::shared_ptr<const IFormatter> FFormatter;
  const TDaoFactory* FDaoFactory;
  TResponse Response;

 private:
  std::string refusedReason() const;
  std::shared_ptr<IInfoDao> InfoDaoBesideRoute() const;
  TRequestGuard* FGuard = nullptr;
  std::string_view FAddress;
  IAnswerSink* FSink = nullptr;
  std::optional<std::array<int, 2>> FUserOffset;  // {hours, minutes}, once asked
  std::shared_ptr<const IFormatter> FStampFormatter;
};

}  // namespace webapi
