#pragma once

// What the model-phase tests share: a small shop table, dataset references,
// a client on the fake chat-completions service, and a runner that calls a
// phase once per scripted reply.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/client.h"
#include "llm/dataset.h"
#include "parser/table.h"
#include "profile/profile.h"
#include "support/fake_llm.h"

namespace orvinta::llm::testing {

// region (string), day (date), amount (additive), visits (additive),
// balance (snapshot), conversion_rate (percent), order_id (identifier).
inline parser::Table shopTable() {
  using parser::Cell;
  using parser::Type;
  parser::TableBuilder b({{"region", Type::kString},
                          {"day", Type::kDate},
                          {"amount", Type::kNumber},
                          {"visits", Type::kNumber},
                          {"balance", Type::kNumber},
                          {"conversion_rate", Type::kNumber},
                          {"order_id", Type::kNumber}});
  const std::vector<std::vector<Cell>> rows = {
      {Cell::Text("North"), Cell::Text("2024-01-05"), Cell::Number(120), Cell::Number(40),
       Cell::Number(900), Cell::Number(0.3), Cell::Number(1)},
      {Cell::Text("South"), Cell::Text("2024-01-20"), Cell::Number(80), Cell::Number(25),
       Cell::Number(850), Cell::Number(0.32), Cell::Number(2)},
      {Cell::Text("North"), Cell::Text("2024-02-03"), Cell::Number(150), Cell::Number(52),
       Cell::Number(800), Cell::Number(0.29), Cell::Number(3)},
      {Cell::Text("South"), Cell::Text("2024-02-17"), Cell::Number(60), Cell::Number(20),
       Cell::Number(760), Cell::Number(0.3), Cell::Number(4)},
  };
  for (const auto& r : rows) b.AppendRow(r);
  return b.Finish();
}

// A table of the given columns, each a number column when its name starts
// with "n", else a string column, with one row of cells.
inline parser::Table wideTable(const std::vector<std::string>& names) {
  std::vector<parser::Column> cols;
  std::vector<parser::Cell> row;
  for (const std::string& n : names) {
    bool number = n.starts_with("n");
    cols.push_back({n, number ? parser::Type::kNumber : parser::Type::kString});
    row.push_back(number ? parser::Cell::Number(1) : parser::Cell::Text("x"));
  }
  parser::TableBuilder b(std::move(cols));
  b.AppendRow(row);
  return b.Finish();
}

inline DatasetRef refOf(std::string name, parser::Table t) {
  DatasetRef d;
  d.Name = std::move(name);
  d.Profile = profile::Build(t);
  d.Table = std::move(t);
  return d;
}

inline std::vector<DatasetRef> shop() {
  std::vector<DatasetRef> ds;
  ds.push_back(refOf("table", shopTable()));
  return ds;
}

inline Client clientFor(const fakellm::Server& s) {
  Client c = New(Config{.BaseURL = s.BaseURL(), .APIKey = "k", .Model = "test-model"});
  c.WithBackoff([](int) { return base::Duration(std::chrono::milliseconds(1)); });
  return c;
}

// The dataset block of datasets, as every phase's user message opens.
inline std::string blockOf(const std::vector<DatasetRef>& datasets) {
  std::string out;
  EXPECT_TRUE(AppendDatasets(out, datasets).has_value());
  return out;
}

// The text of a rejected reply.
inline std::string invalid(std::string_view message) {
  return "llm: model output failed validation: " + std::string(message);
}

template <class T>
std::string errorText(const base::Expected<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// The outcome of one phase call per reply, each through the same fake
// service in order: "ok" or the error's text.
template <class Call>
std::vector<std::string> outcomes(const std::vector<std::string>& replies, Call call) {
  fakellm::Server s;
  std::vector<fakellm::Reply> script;
  for (const std::string& r : replies) script.push_back(fakellm::Reply::Chat(r));
  s.Queue(std::move(script), false);
  Client c = clientFor(s);
  std::vector<std::string> out;
  for (size_t i = 0; i < replies.size(); ++i) out.push_back(errorText(call(c)));
  return out;
}

}  // namespace orvinta::llm::testing
