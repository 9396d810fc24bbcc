/*
 * Checks that a program's services are usable without changing anything. Each table use is probed
 * with a zero-row select on the client it names, and a failed probe is broken down column by
 * column. Where the backend can tell, the role's privileges are also checked, with a SELECT check
 * added for writes and for every-column reads. The mediator is checked for a connection and, when
 * token_status is set, for an answer to TokenStatus; the machines platform comes last.
 * preflight_targets turns the read settings into the clients, addresses and secrets to check, and
 * run_preflight writes every result into one CheckReport whose finish gives the exit status.
 */
#include "jobs/preflight.hpp"

#include <map>

#include "mediator/api_prepay.hpp"
#include "mediator/channel.hpp"
#include "orchestrate/adapter/factory.hpp"
#include "util/errors.hpp"
#include "util/settings.hpp"

namespace meterops::jobs {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string listed(const std::string& table, const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + table + "." + c;
  return out;
}

std::string joined(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ",") + c;
  return out;
}

// limit(0) asks for no rows, so the select shows only whether the table and columns exist and may
// be read.
void probe(const util::Client& db, const std::string& table, const std::string& columns) {
  db.table(table).select(columns).limit(0).execute();
}

// What a select of `use`'s columns that failed lacks, from one select per
// column: the table, columns, or the role's right to read them. PostgreSQL
// and PostgREST word these alike ("relation ... does not exist", "column
// t.c does not exist", "permission denied for table t", "Could not find the
// table ...").
std::string what_is_missing(const util::Client& db, const util::TableUse& use, const std::string& failure) {
  std::vector<std::string> missing, denied;
  std::optional<std::string> other;
  for (const auto& column : use.columns) {
    // Each column is probed on its own so one missing column does not hide the others; a
    // connection failure goes up to check_tables, which marks the database unreachable.
    try {
      probe(db, use.table, column);
    } catch (const util::ConnectError&) {
      throw;
    } catch (const std::exception& e) {
      std::string m = e.what();
      // A missing table ends the breakdown at the first column, since every column would fail the
      // same way.
      if ((has(m, "relation") && has(m, "does not exist")) || has(m, "Could not find the table")) {
        return "missing table " + util::client_schema(use.client) + "." + use.table;
      }
      if (has(m, "permission denied")) {
        denied.push_back(column);
      } else if (has(m, "does not exist") || has(m, "Could not find")) {
        missing.push_back(column);
      } else if (!other) {
        other = m;
      }
    }
  }
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  if (!missing.empty())
    add((missing.size() == 1 ? "missing column " : "missing columns ") + listed(use.table, missing));
  if (!denied.empty()) add("no SELECT privilege on " + listed(use.table, denied));
  if (other) add("failed: " + *other);
  // When no single column fails, the message of the joined select is reported.
  return out.empty() ? "failed: " + failure : out;
}

// The role's privileges the use needs, on the direct backend; none when
// they hold, "" when the backend cannot tell.
std::optional<std::string> lacking(const util::Client& db, const util::TableUse& use) {
  auto own = db.lacking_privileges(use.table, use.columns, util::privilege_name(use.access));
  // When the backend cannot answer, the result is the empty string, which check_tables treats as
  // unknown rather than as a failure.
  if (!own) return std::string();
  std::string out;
  if (!own->empty()) out = "no " + util::privilege_name(use.access) + " privilege on " + listed(use.table, *own);
  // A write reads back the rows it wrote (RETURNING *); a select of "*"
  // reads every column.
  if (use.access != util::Access::read || use.every_column) {
    // Only a definite, non-empty answer to the SELECT check adds a problem; an unknown answer adds
    // nothing.
    auto whole = db.lacking_privileges(use.table, {}, "SELECT");
    if (whole && !whole->empty()) {
      out += (out.empty() ? "" : "; ") + std::string("no SELECT privilege on ") + listed(use.table, *whole) +
             (use.access == util::Access::read ? " (it selects every column)" : " (a write reads its rows back)");
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void check_tables(const util::Client& db, util::DbClient client, const std::string& url,
                  const std::vector<util::TableUse>& uses, util::CheckReport& report) {
  // After one connection failure, the later uses of this client are reported as not checked
  // instead of each running into the same failure.
  bool reached = true;
  for (const auto& use : uses) {
    // Each call handles only the uses of its own client; run_preflight calls it once for each
    // client it has.
    if (use.client != client) continue;
    std::vector<std::string> fields = {"database", util::client_name(client), url, util::describe(use)};
    if (!reached) {
      report.line(fields, "not checked: the database could not be reached");
      continue;
    }
    try {
      // The inner try sorts the probe's failures: a connection error goes to the outer handler,
      // and any other error becomes the column breakdown, which ends this use.
      try {
        probe(db, use.table, joined(use.columns));
      } catch (const util::ConnectError&) {
        throw;
      } catch (const std::exception& e) {
        report.line(fields, what_is_missing(db, use, e.what()));
        continue;
      }
      auto problem = lacking(db, use);
      // An empty string means unknown: reads pass plainly, and writes pass with a note because
      // only the column probe held; nullopt passes as well, and any text is reported as the
      // problem.
      if (problem && problem->empty()) {
        if (use.access == util::Access::read) {
          report.line(fields, std::nullopt);
        } else {
          report.ok_with(fields, "columns present; privileges are checked through a postgresql:// URL only");
        }
      } else {
        report.line(fields, problem);
      }
    } catch (const util::ConnectError& e) {
      reached = false;
      report.line(fields, std::string("unreachable: ") + e.what());
    } catch (const std::exception& e) {
      report.line(fields, std::string("failed: ") + e.what());
    }
  }
}

void check_mediator(const std::string& address, bool token_status, util::CheckReport& report) {
  // No CA certificate means plaintext; a CA certificate together with a client certificate means
  // mutual TLS; a CA certificate alone means TLS.
  std::string transport = !util::env_text("MEDIATOR_CA_CERT")      ? "plaintext"
                          : util::env_text("MEDIATOR_CLIENT_CERT") ? "mutual TLS"
                                                                   : "TLS";
  std::vector<std::string> connect = {"mediator", address, "connect (" + transport + ")"};
  std::vector<std::string> status = {"mediator", address, "TokenStatus (--reconcile)"};
  std::optional<mediator::VantorPrepayAPI> api;
  bool up = false;
  try {
    api.emplace(address);
    // A constructor failure is reported with its error text, and a false wait is reported with the
    // time-out.
    up = api->wait_connected();
  } catch (const std::exception& e) {
    report.line(connect, std::string("failed: ") + e.what());
    if (token_status) report.line(status, "not checked: the mediator could not be reached");
    return;
  }
  if (!up) {
    auto ms = mediator::connect_timeout().count();
    // Seconds with one truncated tenth: 2500 ms gives "2.5 s" and 10050 ms gives "10.0 s".
    report.line(connect, "unreachable: no connection within " + std::to_string(ms / 1000) + "." +
                             std::to_string(ms % 1000 / 100) + " s (MEDIATOR_CONNECT_TIMEOUT_SECONDS)");
    if (token_status) report.line(status, "not checked: the mediator could not be reached");
    return;
  }
  report.line(connect, std::nullopt);
  if (!token_status) return;
  try {
    // The probe sends the fixed check serial and an empty token. Only the codes tested below mark
    // the call as missing or unanswered.
    api->token_status(kCheckSerial, "");
    report.line(status, std::nullopt);
  } catch (const mediator::MediatorClientException& e) {
    const std::string& code = e.code_str();
    if (code == "UNIMPLEMENTED") {
      report.line(status, "not offered (UNIMPLEMENTED): --reconcile cannot ask the meters");
    } else if (code == "UNAVAILABLE" || code == "DEADLINE_EXCEEDED") {
      report.line(status, "no answer (" + code + ")");
    } else {
      // Any other code still shows that the mediator offers the call and answered it.
      report.ok_with(status, "answered " + code);
    }
  }
}

PreflightTargets preflight_targets(const ServiceSettings& settings, const util::ProgramServices& services) {
  PreflightTargets t;
  // A client is built only when some table use needs it, and only once however many uses name it.
  for (const auto& use : services.tables) {
    if (use.client == util::DbClient::operator_client && !t.operator_client)
      t.operator_client = settings.operator_client();
    if (use.client == util::DbClient::backend_client && !t.backend_client) t.backend_client = settings.backend_client();
  }
  t.database_url = settings.supabase_url.value_or("");
  if (services.mediator) t.mediator = settings.mediator();
  // Every key that is set goes to the report as a secret; this function does not fill the
  // access-token client or the platform.
  for (const auto* key : {&settings.supabase_key, &settings.flows_role_key, &settings.public_backend_role_key}) {
    if (*key) t.secrets.push_back(**key);
  }
  return t;
}

int run_preflight(const util::ProgramServices& services, const PreflightTargets& targets, std::ostream& out) {
  util::CheckReport report(out, targets.secrets);
  // The first line records that the settings were read.
  report.line({"settings", services.name}, std::nullopt);
  const std::pair<util::DbClient, const std::optional<util::Client>*> clients[] = {
      {util::DbClient::operator_client, &targets.operator_client},
      {util::DbClient::backend_client, &targets.backend_client},
      {util::DbClient::access_token, &targets.access_token_client},
  };
  // Clients are checked in this fixed order; an absent client produces no lines for its uses.
  for (const auto& [kind, client] : clients) {
    if (*client) check_tables(**client, kind, targets.database_url, services.tables, report);
  }
  // The mediator and the platform are checked only when the program uses them and a target for
  // them was supplied.
  if (services.mediator && targets.mediator) check_mediator(*targets.mediator, services.token_status, report);
  if (services.platform && targets.platform) orchestrate::check_platform(*targets.platform, report);
  return report.finish(services.name);
}

}  // namespace meterops::jobs
