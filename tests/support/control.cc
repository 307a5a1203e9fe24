/*
 * Turns one command line into one answer line. `execute` splits off the command word, parses the
 * remainder with the helpers above it, and then acts on the scripted server, its feed or the
 * optional toy transactor. The helpers report bad input by throwing `CommandError`, which
 * `execute` catches and turns into an "error" answer. Arguments are parsed in full before the
 * server is touched, so a script with one bad step is not queued at all.
 */
#include "tests/support/control.h"

#include <charconv>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "protocol/codec.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"

namespace tolvek_test {

namespace {

// Parse failures inside a command; turned into its "error" answer.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns a view into the caller's text, so that text must outlive the result. Stripping '\r' lets
// lines with CRLF endings work.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The command or message name stays in the result as word 0, so arguments start at index 1.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The first word of `s` and the rest, trimmed.
std::pair<std::string, std::string_view> head(std::string_view s) {
  s = trim(s);
  const auto sp = s.find_first_of(" \t");
  // A single word has no separator: it is returned whole, with an empty rest.
  if (sp == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, sp)), trim(s.substr(sp + 1))};
}

template <class T>
T number(const std::string& text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: for "12x" parsing stops at 'x' and the number is refused.
  // Empty text, values out of range for T and a minus sign on an unsigned type fail as well.
  if (ec != std::errc() || p != text.data() + text.size()) throw CommandError("bad number " + text);
  return v;
}

std::string hex_arg(const std::string& text) {
  auto b = from_hex(text);
  if (!b) throw CommandError("bad hex " + text);
  return *b;
}

// The limits count the name itself, so "pause 50" has two words. Call this before indexing into
// `w`.
void arity(const std::vector<std::string>& w, size_t min, size_t max) {
  if (w.size() < min || w.size() > max) throw CommandError("wrong number of arguments for " + w[0]);
}

std::string resolve_path(const std::string& name) {
  // A full path is taken as it is, without checking that it names a known method.
  if (!name.empty() && name[0] == '/') return name;
  static const std::pair<const char*, const char*> kShort[] = {
      {"GetStorageInfo", paths::kGetStorageInfo},
      {"Subscribe", paths::kSubscribe},
      {"Sync", paths::kSync},
      {"Transact", paths::kTransact},
      {"PeerTransact", paths::kPeerTransact},
      {"Pull", paths::kPull},
      {"Query", paths::kQuery},
      {"DbStats", paths::kDbStats},
      {"Datoms", paths::kDatoms},
  };
  for (const auto& [s, p] : kShort)
    if (name == s) return p;
  throw CommandError("unknown method " + name);
}

grpc::StatusCode status_code(const std::string& text) {
  // The position in this table is the numeric status code, for example "NOT_FOUND" at index 5
  // gives code 5, so the order must not change.
  static const char* kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  for (int i = 0; i < 17; ++i)
    if (text == kNames[i]) return static_cast<grpc::StatusCode>(i);
  // Text that matches no name is read as a number from 0 to 16.
  const int n = number<int>(text);
  if (n < 0 || n > 16) throw CommandError("bad status code " + text);
  return static_cast<grpc::StatusCode>(n);
}

std::string tempids(const std::vector<std::string>& w, size_t from) {
  std::vector<tolvek_edn::EdnPair> pairs;
  for (size_t i = from; i < w.size(); ++i) {
    // Splits at the last '=', so the tempid itself may contain one: "a=b=7" maps "a=b" to 7.
    const auto eq = w[i].rfind('=');
    if (eq == std::string::npos) throw CommandError("bad tempid " + w[i]);
    pairs.emplace_back(tolvek_edn::Edn::Str(w[i].substr(0, eq)),
                       tolvek_edn::Edn::Long(number<int64_t>(w[i].substr(eq + 1))));
  }
  return edn_payload(tolvek_edn::Edn::Map(std::move(pairs)));
}

// A message of the command language, or none when `text` names no message.
std::optional<std::string> message(std::string_view text) {
  auto [name, rest] = head(text);
  const auto w = words(text);
  // The comma operator runs the arity check first, so `w[1]` is read only when it exists. The
  // one-line cases below use the same form.
  if (name == "hex") return arity(w, 2, 2), hex_arg(w[1]);
  if (name == "handshake") {
    arity(w, 4, 5);
    // The argument order differs from the command's: the optional schema, word 4, goes before the
    // heartbeat interval, word 3.
    return msg::handshake(number<uint64_t>(w[1]), number<uint64_t>(w[2]), w.size() == 5 ? hex_arg(w[4]) : "",
                          number<uint64_t>(w[3]));
  }
  if (name == "report")
    return arity(w, 4, 4), msg::tx_report(number<uint64_t>(w[1]), number<int64_t>(w[2]), hex_arg(w[3]));
  if (name == "index-basis") return arity(w, 2, 2), msg::index_basis(number<uint64_t>(w[1]));
  if (name == "heartbeat") return arity(w, 2, 2), msg::heartbeat(number<uint64_t>(w[1]));
  if (name == "empty-item") return arity(w, 1, 1), msg::empty_item();
  if (name == "sync") return arity(w, 2, 2), msg::sync_response(number<uint64_t>(w[1]));
  if (name == "transact" || name == "transact-raw") {
    // `transact` takes any number of tempid pairs, including none, so its upper limit is the word
    // count itself. `transact-raw` takes at most one hex word in their place.
    arity(w, 4, name == "transact" ? w.size() : 5);
    return msg::transact_response(number<uint64_t>(w[1]), number<uint64_t>(w[2]), number<int64_t>(w[3]),
                                  name == "transact" ? tempids(w, 4) : hex_arg(w.size() == 5 ? w[4] : ""));
  }
  // Uses the unsplit rest instead of `w`, so spaces inside a directory or connection string
  // survive.
  if (name == "storage-fs") return msg::storage_filesystem(std::string(rest));
  if (name == "storage-pg") return msg::storage_postgres(std::string(rest));
  if (name == "storage-memory") return msg::storage_memory();
  if (name == "storage-none") return msg::storage_no_backend();
  if (name == "storage-absent") return msg::storage_absent();
  if (name == "query-chunk") {
    arity(w, 3, 4);
    // Only "1" marks the last chunk; any other word counts as false.
    return msg::query_chunk(number<int32_t>(w[1]), w.size() == 4 ? hex_arg(w[3]) : "", w[2] == "1");
  }
  if (name == "datom-chunk")
    return arity(w, 2, 3), msg::datom_chunk(w.size() == 3 ? hex_arg(w[2]) : "", w[1] == "1");
  if (name == "pull") return arity(w, 1, 2), msg::pull_response(w.size() == 2 ? hex_arg(w[1]) : "");
  if (name == "stats") {
    arity(w, 5, 5);
    return msg::db_stats(number<uint64_t>(w[1]), number<uint64_t>(w[2]), number<uint64_t>(w[3]),
                         number<uint64_t>(w[4]));
  }
  // The report has t 1 and instant 0, and its datoms field is filled with the requested number of
  // 'x' bytes.
  if (name == "oversize") return arity(w, 2, 2), msg::tx_report(1, 0, std::string(number<size_t>(w[1]), 'x'));
  if (name == "unparseable") return arity(w, 1, 1), msg::unparseable();
  // No value means the name is unknown. A known name with bad arguments throws instead.
  return std::nullopt;
}

std::string required_message(std::string_view text) {
  auto m = message(text);
  if (!m) throw CommandError("unknown message " + head(text).first);
  return *m;
}

// Each round cuts one step off the front of `steps` and appends it to the script, so steps keep
// their written order. Blank input gives a script without steps.
Script script(std::string_view steps, const std::shared_ptr<Feed>& feed) {
  Script s;
  while (!trim(steps).empty()) {
    // finish is the last step: its text runs to the end of the line.
    const bool last = head(steps).first == "finish";
    // Looking for ';' is skipped for finish, so in "hang; finish 13 a; b" the status text is "a;
    // b".
    const auto semi = last ? std::string_view::npos : steps.find(';');
    const std::string_view step = trim(steps.substr(0, semi));
    // With no separator left, `steps` becomes empty, which ends the loop.
    steps = semi == std::string_view::npos ? std::string_view() : steps.substr(semi + 1);
    auto [name, rest] = head(step);
    const auto w = words(step);
    // Doubled separators leave an empty step, which is skipped.
    if (name.empty()) continue;
    if (name == "pause") {
      arity(w, 2, 2);
      s.pause(std::chrono::milliseconds(number<int64_t>(w[1])));
    } else if (name == "hang") {
      s.hang();
    } else if (name == "finish") {
      // Requires a code but sets no upper limit, because the text may have many words.
      arity(w, 2, w.size());
      auto [code, text] = head(rest);
      s.finish(status_code(code), std::string(text));
    } else if (name == "follow") {
      bool from_start = false;
      std::optional<std::pair<std::chrono::milliseconds, std::string>> hb;
      std::string_view r = rest;
      // The options are accepted only in this order: from-start first, then heartbeat.
      if (head(r).first == "from-start") {
        from_start = true;
        r = head(r).second;
      }
      if (head(r).first == "heartbeat") {
        // The message takes the rest of the step: "follow heartbeat 50 heartbeat 7" sends the
        // message "heartbeat 7" with an interval of 50 ms.
        auto [ms, m] = head(head(r).second);
        hb.emplace(std::chrono::milliseconds(number<int64_t>(ms)), required_message(m));
      } else if (!trim(r).empty()) {
        throw CommandError("bad follow step");
      }
      s.follow(feed, from_start, std::move(hb));
    } else {
      // Any other name must be a message. The whole step is passed on because the message parser
      // reads the name itself.
      s.send(required_message(step));
    }
  }
  return s;
}

void json_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  // `unsigned char` keeps bytes from 0x80 up positive, which the range test and the table index
  // below depend on.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string calls_json(const std::vector<RecordedCall>& calls) {
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ",";
    out += "{\"method\":";
    json_string(out, calls[i].method);
    // The request may hold arbitrary bytes, so it goes out as hex, which needs no escaping.
    out += ",\"request\":\"" + to_hex(calls[i].request) + "\",\"authorization\":[";
    for (size_t j = 0; j < calls[i].authorization.size(); ++j) {
      if (j) out += ",";
      json_string(out, calls[i].authorization[j]);
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Two digits make one byte, so an odd length is refused. Empty input gives an empty string, not
  // a failure.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // Both digits must be consumed: "1g" parses as 1 but stops early and is refused. Upper-case
    // digits are accepted.
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string Control::execute(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return "ok";
  try {
    auto [cmd, rest] = head(line);
    if (cmd == "script" || cmd == "standing") {
      auto [path_name, steps] = head(rest);
      if (path_name.empty()) throw CommandError("missing method");
      const std::string path = resolve_path(path_name);
      if (cmd == "script") {
        server_.enqueue(path, script(steps, server_.feed()));
      } else {
        // Only a blank remainder removes the standing script. A lone ";" is not blank, so it sets
        // a script without steps.
        server_.set_standing(
            path, trim(steps).empty() ? std::nullopt : std::optional<Script>(script(steps, server_.feed())));
      }
      return "ok";
    }
    if (cmd == "push") {
      server_.feed()->push(required_message(rest));
      return "ok";
    }
    if (cmd == "followers") return "ok " + std::to_string(server_.feed()->followers());
    if (cmd == "calls") {
      const std::string p = trim(rest).empty() ? std::string() : resolve_path(std::string(trim(rest)));
      // An empty `p` means no path was given, and the calls of every method are listed.
      return "ok " + calls_json(p.empty() ? server_.server().calls() : server_.calls(p));
    }
    if (cmd == "clear-calls") {
      server_.server().clear_calls();
      return "ok";
    }
    if (cmd == "endpoint") return "ok " + server_.endpoint();
    // Without a toy transactor this command and the two below fall through to the unknown-command
    // answer.
    if (toy_ && cmd == "basis")
      return "ok " + std::to_string(toy_->basis()) + " " + std::to_string(toy_->index_basis());
    if (toy_ && cmd == "publish") {
      if (auto err = toy_->publish()) throw CommandError(*err);
      return "ok";
    }
    if (toy_ && cmd == "transact-hex") {
      // The rest is decoded as one piece, so a space between hex digits makes it bad hex.
      const std::string payload = hex_arg(std::string(rest));
      auto forms = tolvek_protocol::decode_edn(tolvek_protocol::payload_bytes(payload));
      if (!forms.ok()) throw CommandError(forms.error().display());
      auto result = toy_->transact(*forms);
      if (!result.ok()) throw CommandError(result.error());
      std::string out = "ok " + std::to_string(result->basis_t);
      // Each tempid is appended as its own word after the basis, so a transaction without tempids
      // answers with the basis alone.
      for (const auto& [tempid, id] : result->tempids) out += " " + tempid + "=" + id.display();
      return out;
    }
    return "error unknown command " + cmd;
  } catch (const CommandError& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace tolvek_test
