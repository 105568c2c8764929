#pragma once
// What every PostgreSQL DAO shares: its own lazily connected connection, the key check, the user's time
// zone, and the helpers that turn statement templates and filters into bound statements.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.db.query.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

class TPgDao : public virtual IDao {
 public:
  // Copies the settings and takes a connection from `Connector`; nothing connects until the first statement.
  explicit TPgDao(const TApiSettings& ApiSettings,
                  const std::shared_ptr<const TPgConnector>& Connector = NewConnectionPerDao());
  // Runs its statements on `Connection`, which another DAO of the same request holds: one session per
  // request, so a request never holds one session while it waits for a second.
  TPgDao(const TApiSettings& ApiSettings, std::shared_ptr<TPgConnection> Connection);
  ~TPgDao() override;
  TPgDao(const TPgDao&) = delete;
  TPgDao& operator=(const TPgDao&) = delete;

  std::array<int, 2> getUserKeyTimezone(TRequestInfo& Request, bool fixRequestDateTimes) override;
  bool isValidApiKey(const TRequestInfo& Request) override;

  // An offset from UTC in hours as {hours, minutes}, both rounded up: -3.5 gives {-3, -30}, 5.75 gives
  // {6, -15}; hours * 60 + minutes is always the offset in whole minutes.
  static std::array<int, 2> splitUtcOffset(double offsetHours);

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
  // Lets go of the connection before a long wait that needs no more statements (see TPgConnection::Release).
  void releaseConnection();

 private:
  std::shared_ptr<TPgConnection> FDBConnection;

 protected:
  const TApiSettings FApiSettings;
};

}  // namespace webapi
