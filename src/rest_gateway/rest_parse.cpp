#include "rest_gateway/rest_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <vector>

#include "db/select_text.hpp"
#include "util/text.hpp"

namespace meterops::rest_gateway {

using util::Row;
using util::valid_utf8;
using util::detail::Filter;

namespace {

// PostgREST's codes: 100 for a query string it cannot read, 102 for a body.
constexpr const char* kBadQuery = "PGRST100";
constexpr const char* kBadBody = "PGRST102";
// Deep enough for any row; shallow enough that nothing recursive runs out of stack.
constexpr int kMaxBodyDepth = 64;

[[noreturn]] void bad_query(const std::string& message, const std::string& details = "") {
  throw RestRequestError(400, kBadQuery, valid_utf8(message), valid_utf8(details));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim_blanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The items of "(a,"b,c",d)": double quotes hold commas and parentheses,
// a backslash takes the next character as it is.
Row parse_in_list(const std::string& column, const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    bad_query("failed to parse filter (in." + text + ") on " + column, "an in list is written in.(a,b,c)");
  }
  std::string inner = text.substr(1, text.size() - 2);
  Row items = Row::array();
  if (inner.empty()) return items;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    if (i < inner.size() && inner[i] == '"') {
      ++i;
      bool closed = false;
      while (i < inner.size()) {
        char c = inner[i++];
        if (c == '\\' && i < inner.size()) {
          item += inner[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) bad_query("failed to parse filter (in." + text + ") on " + column, "unterminated quoted item");
      if (i < inner.size() && inner[i] != ',') {
        bad_query("failed to parse filter (in." + text + ") on " + column, "text after a quoted item");
      }
    } else {
      while (i < inner.size() && inner[i] != ',') {
        if (inner[i] == '"') {
          bad_query("failed to parse filter (in." + text + ") on " + column, "a quote inside an unquoted item");
        }
        item += inner[i++];
      }
    }
    items.push_back(item);
    if (i == inner.size()) return items;
    ++i;  // the comma; a trailing one leaves an empty last item
    if (i == inner.size()) {
      items.push_back("");
      return items;
    }
  }
}

Filter parse_filter(const std::string& column, const std::string& value) {
  if (column.empty()) bad_query("a filter without a column name");
  auto dot = value.find('.');
  std::string op = value.substr(0, dot);
  if (dot == std::string::npos) {
    bad_query("failed to parse filter (" + value + ") on " + column, "a filter is written operator.value");
  }
  std::string operand = value.substr(dot + 1);
  if (op == "eq" || op == "neq" || op == "gt" || op == "ilike") return {column, op, operand};
  if (op == "in") return {column, op, parse_in_list(column, operand)};
  if (op == "is") {
    std::string v = lower(operand);
    if (v != "null" && v != "true" && v != "false") {
      bad_query("failed to parse filter (is." + operand + ") on " + column, "is takes null, true or false");
    }
    return {column, op, v};
  }
  bad_query("unknown or unsupported operator " + op + " on " + column, "supported: eq, neq, gt, ilike, in, is");
}

std::pair<std::string, bool> parse_order(const std::string& text) {
  if (text.find(',') != std::string::npos) bad_query("order by more than one column is not supported: " + text);
  std::string column = text;
  bool desc = false;
  auto dot = text.rfind('.');
  if (dot != std::string::npos) {
    std::string dir = text.substr(dot + 1);
    if (dir == "asc" || dir == "desc") {
      desc = dir == "desc";
      column = text.substr(0, dot);
    } else if (dir == "nullsfirst" || dir == "nullslast") {
      bad_query("order with " + dir + " is not supported: " + text);
    }
  }
  if (column.empty()) bad_query("order without a column: " + text);
  return {column, desc};
}

long long parse_limit(const std::string& text) {
  long long n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    bad_query("limit must be a whole number >= 0, got " + text);
  }
  return n;
}

// The body as JSON, refusing anything nested deeper than a row can be.
Row parse_body(const std::string& body) {
  bool too_deep = false;
  Row parsed = Row::parse(
      body,
      [&](int depth, Row::parse_event_t, Row&) {
        if (depth > kMaxBodyDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep) throw RestRequestError(400, kBadBody, "request body nested too deeply");
  if (parsed.is_discarded()) throw RestRequestError(400, kBadBody, "Empty or invalid json");
  return parsed;
}

}  // namespace

std::optional<std::string> percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

RestRequest parse_rest_request(const std::string& method, const std::string& target, const HeaderLookup& header,
                               const std::string& body) {
  RestRequest req;
  Query& q = req.query;
  if (method == "GET") {
    q.method = "select";
  } else if (method == "PATCH") {
    q.method = "update";
  } else if (method == "POST") {
    q.method = "upsert";
  } else {
    throw RestRequestError(405, "PGRST117", "unsupported HTTP method " + valid_utf8(method));
  }

  auto qmark = target.find('?');
  const std::string path = target.substr(0, qmark);
  const std::string prefix = "/rest/v1/";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) {
    throw RestRequestError(404, "PGRST125", "no table at " + valid_utf8(path));
  }
  auto table = percent_decode(path.substr(prefix.size()), false);
  if (!table) bad_query("bad percent-encoding in the path " + path);
  if (table->empty() || table->find('/') != std::string::npos) {
    throw RestRequestError(404, "PGRST125", "no table at " + valid_utf8(path));
  }
  q.table = *table;

  bool seen_select = false, seen_order = false, seen_limit = false, seen_conflict = false;
  std::vector<std::string> parts;
  if (qmark != std::string::npos) {
    const std::string query = target.substr(qmark + 1);
    for (std::size_t s = 0; s <= query.size();) {
      auto e = std::min(query.find('&', s), query.size());
      if (e > s) parts.push_back(query.substr(s, e - s));
      s = e + 1;
    }
  }
  for (const auto& part : parts) {
    auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq));
    auto value = percent_decode(eq == std::string::npos ? "" : part.substr(eq + 1));
    if (!key || !value) bad_query("bad percent-encoding in the query string: " + part);
    auto once = [&](bool& seen) {
      if (seen) bad_query(*key + " given more than once");
      seen = true;
    };
    if (*key == "select") {
      once(seen_select);
      try {
        util::parse_select(*value);
      } catch (const std::exception& err) {
        bad_query(err.what());
      }
      q.select = *value;
    } else if (*key == "order") {
      once(seen_order);
      q.order = parse_order(*value);
    } else if (*key == "limit") {
      once(seen_limit);
      q.limit = parse_limit(*value);
    } else if (*key == "on_conflict") {
      once(seen_conflict);
      q.on_conflict = *value;
    } else if (*key == "offset" || *key == "columns" || *key == "and" || *key == "or" || *key == "not") {
      bad_query(*key + " is not supported");
    } else {
      q.filters.push_back(parse_filter(*key, *value));
    }
  }

  std::set<std::string> prefer;
  if (auto p = header("Prefer")) {
    std::string text = *p;
    for (std::size_t s = 0; s <= text.size();) {
      auto e = text.find(',', s);
      if (e == std::string::npos) e = text.size();
      std::string item = trim_blanks(text.substr(s, e - s));
      if (!item.empty()) prefer.insert(item);
      s = e + 1;
    }
  }
  req.representation = prefer.count("return=representation") > 0;

  if (auto profile = header(q.method == "select" ? "Accept-Profile" : "Content-Profile")) {
    if (profile->empty()) throw RestRequestError(406, "PGRST106", "empty schema profile");
    q.schema = *profile;
  }

  if (q.method == "select") {
    if (seen_conflict) bad_query("on_conflict belongs to inserts");
    return req;
  }
  // The shape of what a write returns comes from RETURNING *.
  if (seen_select && util::compact_select(q.select) != "*") bad_query("select on a write is not supported");
  if (seen_order || seen_limit) bad_query("order and limit on a write are not supported");
  q.select = "*";

  Row parsed = parse_body(body);
  if (q.method == "update") {
    if (seen_conflict) bad_query("on_conflict belongs to inserts");
    if (!parsed.is_object() || parsed.empty()) {
      throw RestRequestError(400, kBadBody, "an update body must be a non-empty JSON object");
    }
    q.body = std::move(parsed);
    return req;
  }
  bool merge = prefer.count("resolution=merge-duplicates") > 0;
  bool ignore = prefer.count("resolution=ignore-duplicates") > 0;
  if (merge == ignore) {
    bad_query(
        "a write by POST needs exactly one of Prefer: resolution=merge-duplicates or resolution=ignore-duplicates");
  }
  q.ignore_duplicates = ignore;
  if (parsed.is_object()) parsed = Row::array({std::move(parsed)});
  if (!parsed.is_array())
    throw RestRequestError(400, kBadBody, "an insert body must be a JSON object or a list of them");
  for (const auto& row : parsed) {
    if (!row.is_object())
      throw RestRequestError(400, kBadBody, "an insert body must be a JSON object or a list of them");
  }
  q.body = std::move(parsed);
  return req;
}

}  // namespace meterops::rest_gateway
