#pragma once
// What every PostgreSQL DAO shares: its own lazily connected connection, the key check, the user's time
// zone, and the helpers that turn statement templates and filters into bound statements.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.db.query.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.loop.fiber.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

// Tells the operator, once per run and kind, about stored data the service works around instead of failing
// on it.
class TDataWarnings {
 public:
  using TSink = std::function<void(const std::string&)>;
  enum class TKind { TimeZone, Serial, Count };
  explicit TDataWarnings(TSink Sink = {}) : FSink(std::move(Sink)) {}
  void Once(TKind Kind, const std::string& Message) const {
    if (FSink && !FSent[static_cast<std::size_t>(Kind)].test_and_set()) FSink(Message);
  }

 private:
  const TSink FSink;
  mutable std::array<std::atomic_flag, static_cast<std::size_t>(TKind::Count)> FSent{};
};

class TPgDao : public virtual IDao {
 public:
  // Copies the settings and takes a connection from `Connector`; nothing connects until the first statement.
  // Warnings, when given, hears of a stored time-zone offset that is used as no offset.
  explicit TPgDao(const TApiSettings& ApiSettings,
                  const std::shared_ptr<const TPgConnector>& Connector = NewConnectionPerDao(),
                  std::shared_ptr<const TDataWarnings> Warnings = nullptr);
  // Runs its statements on `Connection`, which another DAO of the same request holds: one session per
  // request, so a request never holds one session while it waits for a second.
  TPgDao(const TApiSettings& ApiSettings, std::shared_ptr<TPgConnection> Connection,
         std::shared_ptr<const TDataWarnings> Warnings = nullptr);
  ~TPgDao() override;
  TPgDao(const TPgDao&) = delete;
  TPgDao& operator=(const TPgDao&) = delete;

  std::array<int, 2> getUserKeyTimezone(TRequestInfo& Request, bool fixRequestDateTimes) override;
  bool isValidApiKey(const TRequestInfo& Request) override;

  // An offset from UTC in hours as {hours, minutes}, both rounded up: -3.5 gives {-3, -30}, 5.75 gives
  // {6, -15}, -3.51 gives {-3, -30}. None beyond +-24 h (or NaN): that is a broken row, not a zone.
  static std::optional<std::array<int, 2>> splitUtcOffset(double offsetHours);

  // The session this DAO runs its statements on, for a DAO of the same request to share.
  const std::shared_ptr<TPgConnection>& Connection() const { return FDBConnection; }

 protected:
  // A condition meaning that `Column` equals one of `Values`, to stand in for a filter placeholder
  // ("and <Column> = any(...)"), with its one text-array parameter. Empty text and no parameter when
  // `Values` is empty.
  struct TInFilter {
    std::string Condition;
    TPgParams Params;
  };
  static TInFilter buildInFilter(std::string_view Column, const std::vector<std::string>& Values);

  // The caller's keys and a time window as the statements name them: :user_key, :api_key, :start_time and
  // :end_time.
  static TPgParams keyWindowParams(const TRequestInfo& Request, TDateTime StartTime, TDateTime EndTime);

  // `text` with every occurrence of `placeholder` replaced.
  static std::string replaceAll(std::string text, std::string_view placeholder, std::string_view replacement);

  // A new query on this DAO's connection; every row is fetched when it opens.
  TPgQuery newQuery();
  // Reads an open statement's rows into records with Read(), on a CPU worker when there are many: thousands
  // of rows would hold the event loop, and every request of its connections, for milliseconds.
  template <class TRead>
  static auto readRows(const TPgQuery& Query, TRead Read) -> decltype(Read()) {
    if (Query.RecordCount() < kRowsOffLoop) return Read();
    return loop::Offload(loop::TWork::Cpu, Read);
  }
  static constexpr int kRowsOffLoop = 2000;
  // Lets go of the connection before a long wait that needs no more statements (see TPgConnection::Release).
  void releaseConnection();
  // Tells the operator once per run of stored data worked around (when the DAO was given warnings).
  void warnOnce(TDataWarnings::TKind Kind, const std::string& Message) const {
    if (FWarnings != nullptr) FWarnings->Once(Kind, Message);
  }

 private:
  std::shared_ptr<TPgConnection> FDBConnection;
  // Shared, so a DAO may outlive the factory that made it.
  const std::shared_ptr<const TDataWarnings> FWarnings;

 protected:
  const TApiSettings FApiSettings;
};

}  // namespace webapi
