#pragma once
// The statement templates of the PostgreSQL DAOs. Request values never enter these texts: keys, times and
// filter values are bound parameters, and a placeholder is replaced only by a condition over bound values.
#include <string_view>

namespace webapi {

// Placeholders replaced before a statement runs.
inline constexpr std::string_view kSerialFilter = "__FSP__";
inline constexpr std::string_view kTagFilter = "__FTP__";
inline constexpr std::string_view kChangedOnlyFilter = "__FCO__";
inline constexpr std::string_view kChangedOnlyCondition = "and alterouestado = 1";

// Does the user key own an API integration with this API key?
inline constexpr std::string_view kSqlIsValidApiKey =
    "select 1 from tapiintegra a inner join tusuario u on a.tusuario_id = u.tusuario_id where "
    "tusuario_key = :user_key and tapiintegra_codigo = :api_key;";

// The user's offset from UTC in hours, possibly fractional.
inline constexpr std::string_view kSqlUserTimezone =
    "select ttimezone_offset from ttimezone t inner join tusuario u on t.ttimezone_id = "
    "u.ttimezone_id where tusuario_key = :user_key";

// The machines an API integration may see; __FSP__ narrows them by serial.
inline constexpr std::string_view kSqlMachinesOfIntegration =
    "select tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area, tcomando_nome, "
    "tfabricante_nome, tlinha_nome, tmodelo_nome, tequipamento_area from tequipamento e inner join "
    "tapiintegraitem ai on e.tequipamento_id = ai.tequipamento_id inner join tapiintegra a on "
    "a.tapiintegra_id = ai.tapiintegra_id inner join tusuario u on a.tusuario_id = u.tusuario_id "
    "where tusuario_key = :user_key and tapiintegra_codigo = :api_key __FSP__";

// Every machine with a sensor (master access); without a serial filter the statement is cut before
// "where".
inline constexpr std::string_view kSqlAllMachines =
    "select s.tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area, tcomando_nome, "
    "tfabricante_nome, tlinha_nome, tmodelo_nome, tequipamento_area from tequipamento e inner join "
    "tsensor s on e.tsensor_id = s.tsensor_id where __FSP__";

// All MTConnect tags; their ids are decimal numbers kept as text.
inline constexpr std::string_view kSqlTags =
    "select ttagmtconnect_id, ttagmtconnect_nome, ttagmtconnect_descricao, ttagmtconnect_unidade from"
    " ttagmtconnect order by ttagmtconnect_id::integer";

// Tag readings of the caller's machines within a window, by serial, time stamp and numeric tag id.
inline constexpr std::string_view kSqlSummary =
    "select datahora, sensor_id, tagmtconnectid, ttagmtconnect_nome, valor, valoranterior, "
    "alterouestado, tempoantacumuladoseg, tequipamento_nome from resumodetalhes r inner join "
    "ttagmtconnect t on r.tagmtconnectid = t.ttagmtconnect_id inner join tequipamento e on "
    "e.tsensor_id = r.sensor_id inner join tapiintegraitem ai on e.tequipamento_id = "
    "ai.tequipamento_id inner join tapiintegra a on ai.tapiintegra_id = a.tapiintegra_id inner join "
    "tusuario u on a.tusuario_id = u.tusuario_id where tusuario_key = :user_key and "
    "tapiintegra_codigo = :api_key and datahora between :start_time and :end_time __FSP__ __FTP__ "
    "__FCO__ order by 2, 1 asc, tagmtconnectid::integer asc, 3;";

// Messages ("MENSAGEM") or alarms ("ALARME") of the caller's machines within a window.
inline constexpr std::string_view kSqlMessageAlarm =
    "select talarme_data, al.tsensor_id, talarme_desc, tequipamento_nome from talarme al inner join "
    "tequipamento e on al.tsensor_id = e.tsensor_id inner join tapiintegraitem ai on "
    "ai.tequipamento_id = e.tequipamento_id inner join tapiintegra a on a.tapiintegra_id = "
    "ai.tapiintegra_id inner join tusuario u on u.tusuario_id = a.tusuario_id where tusuario_key = "
    ":user_key and tapiintegra_codigo = :api_key and talarme_data between :start_time and :end_time "
    "and talarme_tipo = :tipo __FSP__ order by 2, 1";

}  // namespace webapi
