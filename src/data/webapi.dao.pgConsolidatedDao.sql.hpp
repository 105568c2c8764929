/*
 * Supplies three PostgreSQL texts that read one layout: a period row, its tag rows and their value
 * rows, joined by key columns named after the period table. kSqlConsolidated is a template whose
 * table, __FSP__ and __FTP__ placeholders must be replaced before it is opened, and its own joins
 * test both caller keys. The other two texts are complete and take one machine per run; they test
 * no key, so the serial bound to them must come from a list already limited to the caller. Strings
 * such as $$ACTIVE$$ are dollar-quoted literals, the same as 'ACTIVE'.
 */
#pragma once
// Statements of the consolidated series and of the activity and pulse statistics. Request values never enter
// these texts: keys, times, serials and filter values are bound parameters.
#include <array>
#include <string_view>

namespace webapi {

// Stands for the period's table name in kSqlConsolidated: the period table, its tag and value tables and
// their two key columns all derive from it.
inline constexpr std::string_view kConsolidatedTable = "__CTABLE__";

// The only names that may replace kConsolidatedTable.
inline constexpr std::string_view kTableHour = "consolidadohora";
// With this name __CTABLE__tag becomes consolidadodiatag, __CTABLE__id becomes consolidadodiaid
// and __CTABLE__tagid becomes consolidadodiatagid. The template holds the placeholder five times,
// and one left in place would reach the server as an unknown name. The hour and day names are also
// spelled out in the activity and pulse statements, so a renamed table needs an edit there too.
// Activity takes yesterday from the day tables while pulses take it from the hour tables, so the
// two figures depend on different tables being filled.
inline constexpr std::string_view kTableDay = "consolidadodia";
// The name is written into the statement because PostgreSQL parameters can carry values but not
// table or column names. Week and month tables are read through the template alone: the activity
// and pulse statements build even their 28-day windows from day rows. For every period the
// template sorts by serial, then data, then the tag id cast to integer, which puts tag 97 before
// tag 100 where text order would reverse them. A tag id that cannot be cast makes the statement
// fail.
inline constexpr std::string_view kTableWeek = "consolidadosemana";
// The template finds a period by its one timestamp in data, not by overlap with the window. A
// month row dated the 1st is missed by a window from the 15th to the 20th, and found once the
// start is moved back to the 1st, so the bounds have to be widened before they are bound. Both
// bounds are inclusive: a window from the 1st of one month to the 1st of the next returns the rows
// of two months, not one.
inline constexpr std::string_view kTableMonth = "consolidadomes";
// The chosen name becomes part of the SQL text, so a string has to be checked against this list
// before it replaces the placeholder. The size is written out: a fifth name does not compile until
// the 4 is raised, but removing a name still compiles and leaves an empty view at the end, which
// would then count as allowed. A new period also needs tables and keys that follow the pattern:
// the base name plus tag and valor for the tables, plus id and tagid for the key columns.
inline constexpr std::array<std::string_view, 4> kConsolidatedTables{kTableHour, kTableDay, kTableWeek,
                                                                     kTableMonth};

// Values of the caller's machines per period within a window (both ends included), by serial, period start
// and numeric tag id; __FSP__ and __FTP__ narrow by serial and tag.
inline constexpr std::string_view kSqlConsolidated =
    "select sensorid, data, tagmtconnectid, ttagmtconnect_nome, valor, tempo, tequipamento_nome from "
    "__CTABLE__ c inner join __CTABLE__tag ct on c.id = ct.__CTABLE__id inner join __CTABLE__valor cv on "
    "ct.id = cv.__CTABLE__tagid inner join ttagmtconnect mt on tagmtconnectid = ttagmtconnect_id inner join "
    "tequipamento e on c.sensorid = e.tsensor_id inner join tapiintegraitem ai on ai.tequipamento_id = "
    "e.tequipamento_id inner join tapiintegra a on a.tapiintegra_id = ai.tapiintegra_id inner join tusuario "
    "u on u.tusuario_id = a.tusuario_id where tusuario_key = :user_key and tapiintegra_codigo = :api_key and "
    "data between :start_time and :end_time __FSP__ __FTP__ order by sensorid, data asc, "
    "tagmtconnectid::integer asc;";

// Seconds in which a machine's tag 99 was "ACTIVE", for eight windows relative to the server's clock: one
// row per window, ordered by idx (0 today ... 7 past28days); an empty sum reads 0.
inline constexpr std::string_view kSqlOverallActive =
    "select * from ( ( select 0 as idx, $$today$$::varchar as query, coalesce(sum(tempo), 0) as total_active "
    "from consolidadohoravalor chv inner join consolidadohoratag cht on chv.consolidadohoratagid = cht.id "
    "inner join consolidadohora ch on cht.consolidadohoraid = ch.id where sensorid = :sensorid and "
    "tagmtconnectid = $$99$$ and valor = $$ACTIVE$$ and data::date = current_date ) union ( select 1 as idx, "
    "$$yesterday$$::varchar as query, coalesce(sum(tempo), 0) as total_active from consolidadodiavalor chv "
    "inner join consolidadodiatag cht on chv.consolidadodiatagid = cht.id inner join consolidadodia ch on "
    "cht.consolidadodiaid = ch.id where sensorid = :sensorid and tagmtconnectid = $$99$$ and valor = "
    "$$ACTIVE$$ and data::date = current_date - $$1 day$$::interval ) union ( select 2 as idx, "
    "$$last24hours$$::varchar as query, coalesce(sum(tempo), 0) as total_active from consolidadohoravalor "
    "chv inner join consolidadohoratag cht on chv.consolidadohoratagid = cht.id inner join consolidadohora "
    "ch on cht.consolidadohoraid = ch.id where sensorid = :sensorid and tagmtconnectid = $$99$$ and valor = "
    "$$ACTIVE$$ and data between current_timestamp - $$24 hours$$::interval and  current_timestamp ) union ( "
    "select 3 as idx, $$past24hours$$::varchar as query, coalesce(sum(tempo), 0) as total_active from "
    "consolidadohoravalor chv inner join consolidadohoratag cht on chv.consolidadohoratagid = cht.id inner "
    "join consolidadohora ch on cht.consolidadohoraid = ch.id where sensorid = :sensorid and tagmtconnectid "
    "= $$99$$ and valor = $$ACTIVE$$ and data between current_timestamp - $$48 hours$$::interval and  "
    "current_timestamp - $$24 hours$$::interval ) union ( select 4 as idx, $$last7days$$::varchar as query, "
    "coalesce(sum(tempo), 0) as total_active from consolidadodiavalor chv inner join consolidadodiatag cht "
    "on chv.consolidadodiatagid = cht.id inner join consolidadodia ch on cht.consolidadodiaid = ch.id where "
    "sensorid = :sensorid and tagmtconnectid = $$99$$ and valor = $$ACTIVE$$ and data between current_date - "
    "$$8 days$$::interval and  current_date - $$1 day$$::interval ) union ( select 5 as idx, "
    "$$past7days$$::varchar as query, coalesce(sum(tempo), 0) as total_active from consolidadodiavalor chv "
    "inner join consolidadodiatag cht on chv.consolidadodiatagid = cht.id inner join consolidadodia ch on "
    "cht.consolidadodiaid = ch.id where sensorid = :sensorid and tagmtconnectid = $$99$$ and valor = "
    "$$ACTIVE$$ and data between current_date - $$15 days$$::interval and current_date - $$8 day$$::interval "
    ") union ( select 6 as idx, $$last28days$$::varchar as query, coalesce(sum(tempo), 0) as total_active "
    "from consolidadodiavalor chv inner join consolidadodiatag cht on chv.consolidadodiatagid = cht.id inner "
    "join consolidadodia ch on cht.consolidadodiaid = ch.id where sensorid = :sensorid and tagmtconnectid = "
    "$$99$$ and valor = $$ACTIVE$$ and data between current_date - $$29 days$$::interval and current_date - "
    "$$1 day$$::interval ) union ( select 7 as idx, $$past28days$$::varchar as query, coalesce(sum(tempo), "
    "0) as total_active from consolidadodiavalor chv inner join consolidadodiatag cht on "
    "chv.consolidadodiatagid = cht.id inner join consolidadodia ch on cht.consolidadodiaid = ch.id where "
    "sensorid = :sensorid and tagmtconnectid = $$99$$ and valor = $$ACTIVE$$ and data between current_date - "
    "$$57 days$$::interval and current_date - $$29 day$$::interval ) ) query order by idx;";

// A machine's tag 97 over ten windows in one row: the latest values at or before :lastHour and one hour
// earlier, then eight sums relative to the server's clock. A missing value or an empty sum is NULL.
inline constexpr std::string_view kSqlTotalPulses =
    "select (select tempo from consolidadohoratag ct inner join consolidadohora c on ct.consolidadohoraid = "
    "c.id inner join consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where sensorid = :sensorId "
    "and data <= :lastHour and tagmtconnectid = $$97$$ order by data desc limit 1 ) as lastHour,  (select "
    "tempo from consolidadohoratag ct inner join consolidadohora c on ct.consolidadohoraid = c.id inner join "
    "consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where sensorid = :sensorId and data <= "
    ":lastHour - $$1 hour$$::interval and tagmtconnectid = $$97$$ order by data desc limit 1 ) as pastHour,  "
    "(select sum(tempo) from consolidadohoratag ct inner join consolidadohora c on ct.consolidadohoraid = "
    "c.id inner join consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where sensorid = :sensorId "
    "and data::date = current_date and tagmtconnectid = $$97$$ ) as today,  (select sum(tempo) from "
    "consolidadohoratag ct inner join consolidadohora c on ct.consolidadohoraid = c.id inner join "
    "consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where sensorid = :sensorId and data::date = "
    "current_date - $$1 day$$::interval and tagmtconnectid = $$97$$ ) as yesterday,  (select sum(tempo) from "
    "consolidadohoratag ct inner join consolidadohora c on ct.consolidadohoraid = c.id inner join "
    "consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where sensorid = :sensorId and data between "
    "current_timestamp - $$25 hours$$::interval and current_timestamp and tagmtconnectid = $$97$$ ) as "
    "last24hours,  (select sum(tempo) from consolidadohoratag ct inner join consolidadohora c on "
    "ct.consolidadohoraid = c.id inner join consolidadohoravalor cv on ct.id = cv.consolidadohoratagid where "
    "sensorid = :sensorId and data between current_timestamp - $$49 hours$$::interval and current_timestamp "
    "- $$25 hours$$::interval and tagmtconnectid = $$97$$ ) as past24hours,  (select sum(tempo) from "
    "consolidadodiatag ct inner join consolidadodia c on ct.consolidadodiaid = c.id inner join "
    "consolidadodiavalor cv on ct.id = cv.consolidadodiatagid where sensorid = :sensorId and data between "
    "current_date - $$8 days$$::interval and current_date - $$1 day$$::interval and tagmtconnectid = $$97$$ "
    ") as last7days,  (select sum(tempo) from consolidadodiatag ct inner join consolidadodia c on "
    "ct.consolidadodiaid = c.id inner join consolidadodiavalor cv on ct.id = cv.consolidadodiatagid where "
    "sensorid = :sensorId and data between current_date - $$16 days$$::interval and current_date - $$9 "
    "day$$::interval and tagmtconnectid = $$97$$ ) as past7days,  (select sum(tempo) from consolidadodiatag "
    "ct inner join consolidadodia c on ct.consolidadodiaid = c.id inner join consolidadodiavalor cv on ct.id "
    "= cv.consolidadodiatagid where sensorid = :sensorId and data between current_date - $$29 "
    "days$$::interval and current_date - $$1 day$$::interval and tagmtconnectid = $$97$$ ) as last28days,  "
    "(select sum(tempo) from consolidadodiatag ct inner join consolidadodia c on ct.consolidadodiaid = c.id "
    "inner join consolidadodiavalor cv on ct.id = cv.consolidadodiatagid where sensorid = :sensorId and data "
    "between current_date - $$58 days$$::interval and current_date - $$30 day$$::interval and tagmtconnectid "
    "= $$97$$ ) as past28days";

}  // namespace webapi
