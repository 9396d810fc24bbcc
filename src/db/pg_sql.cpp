/*
 * Turns a query description into one parameterised PostgreSQL statement, checked against a catalog
 * of columns, key columns and foreign keys that catalog_sql reads and catalog_from_json parses.
 * build_statement makes one SqlBuilder per query and picks select, update or upsert. Each checks
 * table and column names against the catalog, then writes SQL text while param appends every value
 * to params, so values never enter the text. A select builds one json_build_object per row, with
 * correlated subqueries for embedded resources and EXISTS for !inner ones; writes return their
 * rows through a CTE aggregated as JSON.
 */
#include "db/pg_sql.hpp"

#include <functional>
#include <set>

namespace meterops::util::detail::pg {

namespace {

// Wraps an identifier in double quotes and doubles each quote inside, so a"b becomes "a""b" and
// any name reads as one identifier.
std::string quote_ident(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Builds one statement; parameters are collected in order.
class SqlBuilder {
 public:
  // Catalog and query are held by reference, so both must outlive the builder; one builder serves
  // one statement, since its aliases and params only grow.
  SqlBuilder(const Catalog& cat, std::string schema, const Query& q) : cat_(cat), schema_(std::move(schema)), q_(q) {}

  // `aggregate`: one JSON array text; otherwise one JSON object text per row.
  std::string select_sql(bool aggregate = true) {
    check_table(q_.table);
    auto items = parse_select(q_.select);
    check_filter_paths(items);
    std::string alias = next_alias();
    // The WHERE is built before the select list, so its values take the lower placeholder numbers
    // although its text comes later; this works because each $n names its parameter by number, not
    // by position.
    std::string where = where_clause(q_.table, alias, "", items);
    std::string sql = std::string(aggregate ? "SELECT coalesce(json_agg(r.j), '[]')::text" : "SELECT r.j::text") +
                      " FROM (SELECT " + object_expr(q_.table, alias, "", items) + " AS j FROM " + qualified(q_.table) +
                      " " + alias + where;
    // Ordering uses the top table's own column through its alias; the name is checked against the
    // catalog first because it goes into the text.
    if (q_.order) {
      check_column(q_.table, q_.order->first);
      sql += " ORDER BY " + alias + "." + quote_ident(q_.order->first) + (q_.order->second ? " DESC" : " ASC");
    }
    if (q_.limit) sql += " LIMIT " + param(std::to_string(*q_.limit)) + "::bigint";
    return sql + ") r";
  }

  std::string update_sql() {
    check_table(q_.table);
    check_filter_paths({});
    std::string alias = next_alias();
    std::string set;
    // The body is one JSON object: each key becomes a checked column and its value a parameter, so
    // {"state": "done"} gives "state" = $1.
    for (auto it = q_.body.begin(); it != q_.body.end(); ++it) {
      check_column(q_.table, it.key());
      if (!set.empty()) set += ", ";
      set += quote_ident(it.key()) + " = " + write_param(q_.table, it.key(), it.value());
    }
    std::string where = where_clause(q_.table, alias, "", {});
    // Writing every row of a table by accident is never what a job means.
    if (where.empty()) throw GeneralError("update of " + q_.table + " without a filter refused");
    // The updated rows come back through RETURNING and are folded into one JSON array text, '[]'
    // when no row matched.
    return "WITH w AS (UPDATE " + qualified(q_.table) + " " + alias + " SET " + set + where + " RETURNING " + alias +
           ".*) SELECT coalesce(json_agg(to_json(w)), '[]')::text FROM w";
  }

  std::string upsert_sql() {
    check_table(q_.table);
    std::vector<std::string> cols;
    // The column list is the union of every row's keys in first-seen order, so rows with different
    // keys share one INSERT; each new name is checked once.
    for (const auto& row : q_.body) {
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (std::find(cols.begin(), cols.end(), it.key()) == cols.end()) {
          check_column(q_.table, it.key());
          cols.push_back(it.key());
        }
      }
    }
    if (cols.empty()) throw GeneralError("upsert into " + q_.table + " without columns");
    std::string sql = "WITH w AS (INSERT INTO " + qualified(q_.table) + " (";
    for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + quote_ident(cols[i]);
    sql += ") VALUES ";
    bool first_row = true;
    for (const auto& row : q_.body) {
      sql += first_row ? "(" : ", (";
      first_row = false;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) sql += ", ";
        // A row lacking a column gets DEFAULT, not NULL: with rows {a,b} and {a} the VALUES are
        // ($1, $2), ($3, DEFAULT).
        sql += row.contains(cols[i]) ? write_param(q_.table, cols[i], row[cols[i]]) : "DEFAULT";
      }
      sql += ")";
    }
    std::vector<std::string> keys;
    // Splits on_conflict at commas and trims spaces, so " meter_id , ts" gives meter_id and ts;
    // running while s <= size reads the last piece, and an empty string yields one empty piece
    // that is skipped.
    for (std::size_t s = 0, e; s <= q_.on_conflict.size(); s = e + 1) {
      e = q_.on_conflict.find(',', s);
      if (e == std::string::npos) e = q_.on_conflict.size();
      std::string k = q_.on_conflict.substr(s, e - s);
      k.erase(0, k.find_first_not_of(' '));
      k.erase(k.find_last_not_of(' ') + 1);
      if (!k.empty()) {
        check_column(q_.table, k);
        keys.push_back(k);
      }
    }
    // Without named key columns the REST interface resolves on the primary key.
    if (keys.empty() && cat_.primary_keys.count(q_.table)) keys = cat_.primary_keys.at(q_.table);
    // With keys, new values overwrite the non-key columns through EXCLUDED; when every column is a
    // key there is nothing to set, so the conflict is only ignored.
    if (!keys.empty()) {
      sql += " ON CONFLICT (";
      for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + quote_ident(keys[i]);
      sql += ")";
      std::string updates;
      for (const auto& c : cols) {
        if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
        updates += (updates.empty() ? "" : ", ") + quote_ident(c) + " = EXCLUDED." + quote_ident(c);
      }
      sql += (q_.ignore_duplicates || updates.empty()) ? " DO NOTHING" : " DO UPDATE SET " + updates;
    } else if (q_.ignore_duplicates) {
      // With no key at all, ignoring duplicates names no conflict target, which skips a row on any
      // unique conflict.
      sql += " ON CONFLICT DO NOTHING";
    }
    // Without keys and without ignore_duplicates no ON CONFLICT is written, so a conflicting row
    // makes the whole statement fail.
    return sql + " RETURNING *) SELECT coalesce(json_agg(to_json(w)), '[]')::text FROM w";
  }

  std::vector<std::optional<std::string>> params;

 private:
  std::string qualified(const std::string& table) const { return quote_ident(schema_) + "." + quote_ident(table); }
  // Aliases t0, t1, ... are handed out in call order across the whole statement, so nested
  // subqueries never reuse a name.
  std::string next_alias() { return "t" + std::to_string(alias_count_++); }
  // Returns the placeholder numbered by the new size: the third value appended returns $3; nullopt
  // stands for SQL NULL.
  std::string param(std::optional<std::string> v) {
    params.push_back(std::move(v));
    return "$" + std::to_string(params.size());
  }
  std::string value_param(const Row& v) {
    if (v.is_null()) return param(std::nullopt);
    return param(value_text(v));
  }
  // A value written into a column: json/jsonb columns take the value as
  // JSON (a text becomes a JSON string), as the REST interface stores it.
  std::string write_param(const std::string& table, const std::string& column, const Row& v) {
    // A json column gets the value's JSON text, so the string x is sent as "x" and an object keeps
    // its structure; other columns go through value_param.
    if (!v.is_null() && cat_.is_json(table, column)) return param(v.dump());
    return value_param(v);
  }

  void check_table(const std::string& t) const {
    if (!cat_.columns.count(t)) {
      throw GeneralError("relation \"" + schema_ + "." + t + "\" does not exist");
    }
  }
  void check_column(const std::string& t, const std::string& c) const {
    if (!cat_.has_column(t, c)) throw GeneralError("column " + t + "." + c + " does not exist");
  }

  // How `child` hangs off `parent`: the join condition and whether the
  // child is one row (many-to-one) or many (one-to-many).
  struct Relation {
    std::string target;
    std::string join;
    bool to_one;
  };
  Relation relation(const std::string& parent, const std::string& palias, const std::string& name,
                    const std::string& calias) const {
    // Pairs the foreign key's columns one by one: when the parent holds the key, child.referenced
    // = parent.column, otherwise child.column = parent.referenced, e.g. t1."meter_id" = t0."id".
    auto join_of = [&](const ForeignKey& fk, bool parent_holds) {
      std::string out;
      for (std::size_t i = 0; i < fk.columns.size(); ++i) {
        if (i) out += " AND ";
        out += parent_holds
                   ? calias + "." + quote_ident(fk.ref_columns[i]) + " = " + palias + "." + quote_ident(fk.columns[i])
                   : calias + "." + quote_ident(fk.columns[i]) + " = " + palias + "." + quote_ident(fk.ref_columns[i]);
      }
      return out;
    };
    // A key on the parent matches when it points at the named table or, for a one-column key, when
    // that column has the name; these are tried before child-to-parent keys, and the first match
    // in catalog order wins.
    for (const auto& fk : cat_.fks) {  // parent row points at one child row
      if (fk.table == parent && (fk.ref_table == name || (fk.columns.size() == 1 && fk.columns[0] == name))) {
        return {fk.ref_table, join_of(fk, true), true};
      }
    }
    for (const auto& fk : cat_.fks) {  // child rows point at the parent
      if (fk.ref_table == parent && fk.table == name) return {fk.table, join_of(fk, false), false};
    }
    throw GeneralError("could not find a relationship between '" + parent + "' and '" + name + "' in the schema");
  }

  // A filter on "resource.column" needs that resource embedded in the
  // select; one that matched nothing would silently widen the result.
  void check_filter_paths(const std::vector<SelectItem>& items) const {
    // Collects the dotted path of every embedded item, "" standing for the top table; an embed a
    // holding embed b yields a and a.b.
    std::set<std::string> paths{""};
    std::function<void(const std::vector<SelectItem>&, const std::string&)> walk = [&](const auto& list,
                                                                                       const auto& prefix) {
      for (const auto& item : list) {
        if (!item.embed) continue;
        std::string p = prefix.empty() ? item.name : prefix + "." + item.name;
        paths.insert(p);
        walk(item.children, p);
      }
    };
    walk(items, "");
    for (const auto& f : q_.filters) {
      auto dot = f.column.rfind('.');
      // The path is everything before the last dot: a filter on a.b.qty needs a.b embedded, one on
      // qty only the top table.
      std::string path = dot == std::string::npos ? "" : f.column.substr(0, dot);
      if (!paths.count(path)) {
        throw GeneralError("filter on " + f.column + ": '" + path + "' is not an embedded resource in this request");
      }
    }
  }

  // Filters whose dotted path equals `path` ("" for the top table).
  std::string filters_for(const std::string& table, const std::string& alias, const std::string& path) {
    std::string out;
    for (const auto& f : q_.filters) {
      auto dot = f.column.rfind('.');
      std::string fpath = dot == std::string::npos ? "" : f.column.substr(0, dot);
      std::string col = dot == std::string::npos ? f.column : f.column.substr(dot + 1);
      if (fpath != path) continue;
      check_column(table, col);
      std::string c = alias + "." + quote_ident(col);
      std::string cond;
      if (f.op == "eq") {
        cond = c + " = " + value_param(f.value);
      } else if (f.op == "neq") {
        cond = c + " <> " + value_param(f.value);
      } else if (f.op == "gt") {
        cond = c + " > " + value_param(f.value);
      } else if (f.op == "ilike") {
        // The pattern goes as a parameter after '*' becomes '%', so "ab*" turns into "ab%"; the
        // column is cast to text so any type can match.
        std::string pattern = value_text(f.value);
        std::replace(pattern.begin(), pattern.end(), '*', '%');  // the REST interface's wildcard
        cond = c + "::text ILIKE " + param(pattern);
      } else if (f.op == "in") {
        // An empty list would give IN (), which PostgreSQL rejects, and matches nothing anyway, so
        // it becomes FALSE.
        if (f.value.empty()) {
          cond = "FALSE";
        } else {
          cond = c + " IN (";
          bool first = true;
          for (const auto& v : f.value) {
            cond += (first ? "" : ", ") + value_param(v);
            first = false;
          }
          cond += ")";
        }
      } else if (f.op == "is") {
        std::string v = value_text(f.value);
        if (v == "null")
          cond = c + " IS NULL";
        else if (v == "true")
          cond = c + " IS TRUE";
        else if (v == "false")
          cond = c + " IS FALSE";
        else
          throw GeneralError("unsupported is value: " + v);
      } else {
        throw GeneralError("unsupported filter " + f.op);
      }
      out += (out.empty() ? "" : " AND ") + cond;
    }
    return out;
  }

  // WHERE for `table` at `path`: its own filters plus EXISTS for every
  // !inner embedding (with that embedding's filters inside).
  std::string where_clause(const std::string& table, const std::string& alias, const std::string& path,
                           const std::vector<SelectItem>& items) {
    // This path's filters join with AND; each !inner embed recurses with its own alias and path,
    // so its EXISTS carries the filters and EXISTS of deeper levels.
    std::string cond = filters_for(table, alias, path);
    for (const auto& item : items) {
      if (!item.embed || !item.inner) continue;
      std::string calias = next_alias();
      auto rel = relation(table, alias, item.name, calias);
      std::string child_path = path.empty() ? item.name : path + "." + item.name;
      std::string inner = where_clause(rel.target, calias, child_path, item.children);
      // substr(7) drops the leading " WHERE " of the child's clause so its conditions join the
      // relation's condition with AND.
      std::string exists = "EXISTS (SELECT 1 FROM " + qualified(rel.target) + " " + calias + " WHERE " + rel.join +
                           (inner.empty() ? "" : " AND " + inner.substr(7)) + ")";
      cond += (cond.empty() ? "" : " AND ") + exists;
    }
    return cond.empty() ? "" : " WHERE " + cond;
  }

  std::string object_expr(const std::string& table, const std::string& alias, const std::string& path,
                          const std::vector<SelectItem>& items) {
    std::vector<std::string> parts;
    for (const auto& item : items) {
      if (item.embed) {
        std::string calias = next_alias();
        auto rel = relation(table, alias, item.name, calias);
        std::string child_path = path.empty() ? item.name : path + "." + item.name;
        std::string obj = object_expr(rel.target, calias, child_path, item.children);
        std::string where = where_clause(rel.target, calias, child_path, item.children);
        // Child filters restrict which child rows are embedded, and the same clause makes !inner
        // children of this child required for it to appear.
        std::string cond = " WHERE " + rel.join + (where.empty() ? "" : " AND " + where.substr(7));
        // A to-one child is one object, or JSON null when no row matches; a to-many child is an
        // array of objects, '[]' rather than null when empty.
        std::string expr = rel.to_one
                               ? "(SELECT " + obj + " FROM " + qualified(rel.target) + " " + calias + cond + " LIMIT 1)"
                               : "coalesce((SELECT json_agg(" + obj + ") FROM " + qualified(rel.target) + " " + calias +
                                     cond + "), '[]'::json)";
        // Keys are passed as parameters cast to text, so a name is never escaped as a string
        // literal in the text.
        parts.push_back(param(item.name) + "::text, " + expr);
      } else if (item.name == "*") {
        for (const auto& col : cat_.columns.at(table))
          parts.push_back(param(col) + "::text, " + alias + "." + quote_ident(col));
      } else {
        check_column(table, item.name);
        // The cast's name is letters, digits and '_' only (parse_select).
        parts.push_back(param(item.name) + "::text, " + alias + "." + quote_ident(item.name) +
                        (item.cast.empty() ? "" : "::" + item.cast));
      }
    }
    // Each part is two arguments of json_build_object, so 50 parts make 100, PostgreSQL's default
    // limit on a function's arguments.
    if (parts.size() > 50) {
      throw GeneralError("select of more than 50 columns from " + table + " is not supported");
    }
    std::string out = "json_build_object(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
  }

  const Catalog& cat_;
  std::string schema_;
  const Query& q_;
  int alias_count_ = 0;
};

}  // namespace

const std::string& catalog_sql() {
  // Built once. Reads schema $1 as one JSON object of three arrays: [table, column, type] per live
  // user column of tables, views, materialized views, partitioned and foreign tables; [table, [key
  // columns]] per primary key; [table, referenced table, [columns], [referenced columns]] per
  // foreign key with both ends in the schema.
  static const std::string sql = R"SQL(
SELECT json_build_object(
  'columns', (SELECT coalesce(json_agg(json_build_array(cl.relname, a.attname, ty.typname) ORDER BY cl.relname, a.attnum), '[]')
              FROM pg_attribute a JOIN pg_class cl ON cl.oid = a.attrelid
              JOIN pg_namespace n ON n.oid = cl.relnamespace JOIN pg_type ty ON ty.oid = a.atttypid
              WHERE n.nspname = $1 AND a.attnum > 0 AND NOT a.attisdropped AND cl.relkind IN ('r','v','m','p','f')),
  'pks', (SELECT coalesce(json_agg(json_build_array(cl.relname,
            (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.conkey) WITH ORDINALITY k(num, ord)
               JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.num))), '[]')
          FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid
          JOIN pg_namespace n ON n.oid = cl.relnamespace
          WHERE con.contype = 'p' AND n.nspname = $1),
  'fks', (SELECT coalesce(json_agg(json_build_array(cl.relname, fcl.relname,
            (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.conkey) WITH ORDINALITY k(num, ord)
               JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.num),
            (SELECT json_agg(a.attname ORDER BY k.ord) FROM unnest(con.confkey) WITH ORDINALITY k(num, ord)
               JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.num)) ORDER BY con.conname), '[]')
          FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid
          JOIN pg_namespace n ON n.oid = cl.relnamespace
          JOIN pg_class fcl ON fcl.oid = con.confrelid JOIN pg_namespace fn ON fn.oid = fcl.relnamespace
          WHERE con.contype = 'f' AND n.nspname = $1 AND fn.nspname = $1))::text)SQL";
  return sql;
}

// Reads those arrays by position; columns keep attnum order, which is the order a * select expands
// to.
Catalog catalog_from_json(Row j) {
  Catalog catalog;
  for (const auto& col : j["columns"]) {
    const auto table = col[0].get<std::string>();
    catalog.columns[table].push_back(col[1].get<std::string>());
    catalog.types[table][col[1].get<std::string>()] = col[2].get<std::string>();
  }
  for (const auto& pk : j["pks"]) {
    auto& keys = catalog.primary_keys[pk[0].get<std::string>()];
    for (const auto& col : pk[1]) keys.push_back(col.get<std::string>());
  }
  for (const auto& fk : j["fks"]) {
    ForeignKey f{fk[0].get<std::string>(), fk[1].get<std::string>(), {}, {}};
    for (const auto& col : fk[2]) f.columns.push_back(col.get<std::string>());
    for (const auto& col : fk[3]) f.ref_columns.push_back(col.get<std::string>());
    catalog.fks.push_back(std::move(f));
  }
  return catalog;
}

// Any method other than select or update is built as an upsert; params is moved only after the
// text is built, so every placeholder has its value.
Statement build_statement(const Catalog& catalog, const std::string& schema, const Query& query, bool aggregate) {
  SqlBuilder b(catalog, schema, query);
  Statement s;
  s.sql = query.method == "select"   ? b.select_sql(aggregate)
          : query.method == "update" ? b.update_sql()
                                     : b.upsert_sql();
  s.params = std::move(b.params);
  return s;
}

}  // namespace meterops::util::detail::pg
