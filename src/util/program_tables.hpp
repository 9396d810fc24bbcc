// Which services each program talks to, and of the database exactly which
// tables and columns it reads or writes, through which client. One table for
// every program; `--check` asks the services for what it names, and the
// README and tests can be held against it.
//
//   for (const auto& use : util::program_services("fleet_sync").tables)
//     std::cout << util::describe(use) << "\n";   // "read meter_registry(id, serial, ...)"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meterops::util {

// The database client a program reaches a table through.
enum class DbClient {
  operator_client,  // FLOWS_ROLE_KEY, default schema
  backend_client,   // PUBLIC_BACKEND_ROLE_KEY, schema "homeportal"
  access_token,     // SUPABASE_ACCESS_TOKEN, default schema (polyphase_export)
};

// What a program does with the columns. A write needs its columns to exist
// and the role's privilege on them; the direct backend also reads back every
// column of the rows it writes (RETURNING *).
enum class Access { read, insert, update };

struct TableUse {
  DbClient client;
  std::string table;
  Access access;
  std::vector<std::string> columns;  // in the order a check selects them
  // The program selects "*": the role must read every column of the table
  // (as every write on the direct backend must), not only `columns`.
  bool every_column = false;
};

struct ProgramServices {
  std::string name;
  std::vector<TableUse> tables;
  bool mediator = false;      // MEDIATOR_SERVER
  bool token_status = false;  // --reconcile asks the mediator's TokenStatus
  bool platform = false;      // the machines platform lists the mediator app
};

// Every program that talks to a service, in the README's order.
const std::vector<ProgramServices>& all_program_services();

// The services of one program; std::out_of_range for a program without any.
const ProgramServices& program_services(std::string_view name);

// "operator", "backend", "access token".
std::string client_name(DbClient client);
// The schema the client addresses: "public" (the default) or "homeportal".
std::string client_schema(DbClient client);
// "read", "insert", "update"; "SELECT", "INSERT", "UPDATE".
std::string access_name(Access access);
std::string privilege_name(Access access);
// "read meter_registry(id, serial)", "update homeportal.topups(status, notes)";
// a select of "*" ends its list with "*".
std::string describe(const TableUse& use);

}  // namespace meterops::util
