// The direct backend's SQL side: the catalog it reads (columns, keys,
// foreign keys of a schema) and the one parameterised statement it builds
// for a query description. Internal to the database client.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/detail.hpp"

namespace meterops::util::detail::pg {

struct ForeignKey {
  std::string table, ref_table;
  std::vector<std::string> columns, ref_columns;
};

struct Catalog {
  std::map<std::string, std::vector<std::string>> columns;          // table -> columns in order
  std::map<std::string, std::map<std::string, std::string>> types;  // table -> column -> type name
  std::map<std::string, std::vector<std::string>> primary_keys;     // table -> key columns in order
  std::vector<ForeignKey> fks;

  bool is_json(const std::string& table, const std::string& column) const {
    auto t = types.find(table);
    if (t == types.end()) return false;
    auto c = t->second.find(column);
    return c != t->second.end() && (c->second == "json" || c->second == "jsonb");
  }

  bool has_column(const std::string& table, const std::string& column) const {
    auto it = columns.find(table);
    if (it == columns.end()) return false;
    return std::find(it->second.begin(), it->second.end(), column) != it->second.end();
  }
};

// The statement that reads the catalog of schema $1 as one JSON object's
// text, and the catalog that object describes.
const std::string& catalog_sql();
Catalog catalog_from_json(Row j);

// One statement and its parameters, in order ($1, $2, ...).
struct Statement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

// The statement for `query` (select, update or upsert) on `schema`. A select
// gives one JSON array text with `aggregate`, otherwise one JSON object text
// per row. GeneralError for a table, column or relation the catalog lacks,
// or an update without a filter.
Statement build_statement(const Catalog& catalog, const std::string& schema, const Query& query, bool aggregate = true);

}  // namespace meterops::util::detail::pg
