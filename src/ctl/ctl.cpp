/*
 * Carries out one tarnwickctl command and turns its outcome into an exit status. Main picks a
 * command function, which declares its flags, parses the words after the command, opens the stores
 * or export files it needs and runs the work. Records flow as a Source, a function that hands
 * pages of records to a callback, so a store scan and an export file feed the same copying and
 * comparing code. Progress bars read shared atomic counters while the work runs, and are destroyed
 * before the summary is printed. A store that was written to has its closing error counted as a
 * failure, while a store that was only read is closed with the error dropped.
 */
#include "ctl/ctl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args/flags.h"
#include "ctl/admin_client.h"
#include "ctl/files.h"
#include "ctl/jsonl.h"
#include "ctl/progress.h"
#include "ctl/stores.h"
#include "ctl/transfer.h"
#include "config/env.h"
#include "server/accounts.h"

namespace ctl {

namespace {

using platform::Error;

// Handed to each store scan and to each export read as a source, so both arrive in pages of the
// same size. Export also builds the text of one whole page in memory before writing it, so a
// larger value costs memory there.
constexpr size_t kPageSize = 1000;
constexpr int kExitFailed = 1;
// Returned only before a store is opened, so a run that ends with 2 has changed no records.
constexpr int kExitUsage = 2;

// Standard output is kept for results: the counts of count go through here, while summaries and
// errors go through err, so a script can read one without the other. The length is passed
// explicitly, so a line holding a zero byte is still written whole.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}
void err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// Main prints this to standard output when help is asked for, and to standard error when the
// command is missing or unknown.
const char* const kUsage =
    "usage:\n"
    "  tarnwickctl copy   -from-store KIND -from-addr ADDR [-from-user U] [-from-pass-file F]\n"
    "                     -to-store KIND -to-addr ADDR [-to-user U] [-to-pass-file F] [-overwrite]\n"
    "  tarnwickctl verify -from-store KIND -from-addr ADDR ... (-to-store KIND -to-addr ADDR ... | -to-file EXPORT)\n"
    "  tarnwickctl export -store KIND -storeaddr ADDR [-storeuser U] [-o FILE]\n"
    "  tarnwickctl import -store KIND -storeaddr ADDR [-storeuser U] [-i FILE] [-overwrite]\n"
    "  tarnwickctl count  -store KIND -storeaddr ADDR [-storeuser U]\n"
    "  tarnwickctl revoke -store KIND -storeaddr ADDR [-storeuser U] NAME\n"
    "  tarnwickctl delete -store KIND -storeaddr ADDR [-storeuser U] NAME\n"
    "  tarnwickctl revoke|delete -admin URL [-admin-token-file F] NAME\n"
    "passwords: STOREPASS or TARNWICK_STOREPASS_FILE (single store), -from-pass-file, -to-pass-file;\n"
    "the admin token: -admin-token-file or TARNWICK_ADMIN_TOKEN_FILE. See tarnwickctl(1).\n";

// The flags of one command, declared as the command needs them.
class Flags {
 public:
  // The callback sends the flag set's own text to standard error, which is why the commands return
  // kExitUsage after a failed parse without printing anything more.
  explicit Flags(const std::string& command)
      : set_("tarnwickctl " + command, [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }) {}

  // Defines a flag holding text, empty by default. The handle is kept under the flag's name
  // because both the readers below and the word count in parse look the flag up there.
  void text(const std::string& name, const std::string& usage) {
    args::FlagHandle h;
    (void)set_.Define(name, usage, std::string(), false, &h);
    handles_[name] = h;
  }
  void flag(const std::string& name, const std::string& usage) {
    args::FlagHandle h;
    (void)set_.Define(name, usage, false, false, &h);
    handles_[name] = h;
  }
  void integer(const std::string& name, const std::string& usage, int64_t def) {
    args::FlagHandle h;
    (void)set_.Define(name, usage, def, false, &h);
    handles_[name] = h;
  }

  // Parses words; the words after the flags go to *rest.
  Error parse(const std::vector<std::string>& words, std::vector<std::string>* rest) {
    // Parsing comes first so that the walk below sees only words the parser accepted; it needs no
    // error handling of its own.
    if (Error e = set_.Parse(words)) return e;
    // The parser stops at the first word that is not a flag: find it by
    // parsing again is not possible, so count what it consumed.
    rest->clear();
    size_t i = 0;
    while (i < words.size()) {
      const std::string& w = words[i];
      // A bare "--" ends the flags and is itself consumed, so a user name that begins with "-" can
      // follow it.
      if (w == "--") {
        ++i;
        break;
      }
      // A lone "-" is too short to be a flag and so counts as the first remaining word.
      if (w.size() < 2 || w[0] != '-') break;
      // Both "-name" and "--name" are accepted, and anything from "=" on is cut off before the
      // lookup.
      std::string name = w.substr(w[1] == '-' ? 2 : 1);
      bool attached = name.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      ++i;
      auto it = handles_.find(name);
      // A flag that is not boolean and has no "=" takes the next word as its value, so that word
      // is skipped too. For example, "-threads 8 -overwrite alice" steps i to 2 past the number,
      // then to 3 past the boolean, and stops at "alice", which becomes the only word in rest.
      if (!attached && it != handles_.end() && !std::holds_alternative<bool>(it->second.storage->value)) ++i;
    }
    // The min keeps the start within the vector should the last flag have pushed i one past the
    // end.
    rest->assign(words.begin() + static_cast<long>(std::min(i, words.size())), words.end());
    return {};
  }

  // Call the readers with a name this command has defined, and with the reader that fits its type:
  // at() throws for an unknown name and std::get throws for another type. Before parse they give
  // the default.
  std::string str(const std::string& name) const {
    return std::get<std::string>(handles_.at(name).storage->value);
  }
  bool on(const std::string& name) const { return std::get<bool>(handles_.at(name).storage->value); }
  int64_t num(const std::string& name) const { return std::get<int64_t>(handles_.at(name).storage->value); }
  // The flag's text, else the environment variable's, else empty.
  std::string strOrEnv(const std::string& name, const char* env) const {
    // An empty flag value counts as not given, so -store "" still falls back to the environment.
    std::string v = str(name);
    if (!v.empty()) return v;
    const char* e = std::getenv(env);
    return e ? e : "";
  }

 private:
  args::FlagSet set_;
  std::map<std::string, args::FlagHandle> handles_;
};

// The flags of a single-store command.
void storeFlags(Flags* f) {
  // These names are the ones singleStore reads back; a command that calls openSingle must have
  // called storeFlags first.
  f->text("store", "kind of the store");
  f->text("storeaddr", "address of the store");
  f->text("storeuser", "user of the store");
}

// A single-store command's store: flags, else STORE, STOREADDR, STOREUSER;
// the password from STOREPASS, else TARNWICK_STOREPASS_FILE.
Error singleStore(const Flags& f, StoreTarget* target) {
  target->kind = f.strOrEnv("store", "STORE");
  target->addr = f.strOrEnv("storeaddr", "STOREADDR");
  target->user = f.strOrEnv("storeuser", "STOREUSER");
  // STOREPASS wins as soon as it is defined, even when it is empty; the file is read only when the
  // variable is undefined. With neither present the password is empty.
  if (const char* p = std::getenv("STOREPASS")) {
    target->pass = p;
  } else {
    std::optional<std::string> pass;
    if (Error e = config::EnvSecretFile("TARNWICK_STOREPASS_FILE", &pass)) return e;
    target->pass = pass.value_or("");
  }
  return {};
}

// Opens the store of a single-store command.
Error openSingle(const Flags& f, std::unique_ptr<storage::DB>* db) {
  StoreTarget target;
  if (Error e = singleStore(f, &target)) return e;
  return OpenStore(target, "store", db);
}

// Reads the four flags that pairFlags defines for side. There is no fallback to the environment,
// since STORE and its companions name one store and here there are two. Without a password file
// target->pass stays as the caller left it. The flag's own name is passed on so that an error says
// which side's file could not be read.
Error pairStore(const Flags& f, const std::string& side, StoreTarget* target) {
  target->kind = f.str(side + "-store");
  target->addr = f.str(side + "-addr");
  target->user = f.str(side + "-user");
  if (std::string file = f.str(side + "-pass-file"); !file.empty()) {
    if (Error e = config::ReadSecretFile("-" + side + "-pass-file", file, &target->pass)) return e;
  }
  return {};
}

// The -from-* and -to-* flags of copy and verify.
void pairFlags(Flags* f) {
  for (const char* side : {"from", "to"}) {
    std::string s = side;
    f->text(s + "-store", "kind of the " + s + " store");
    f->text(s + "-addr", "address of the " + s + " store");
    f->text(s + "-user", "user of the " + s + " store");
    f->text(s + "-pass-file", "file holding the password of the " + s + " store");
  }
}

// Opens the store that the flags of side ("from", the source, or "to", the
// target) name.
Error openSide(const Flags& f, const std::string& side, std::unique_ptr<storage::DB>* db) {
  StoreTarget target;
  if (Error e = pairStore(f, side, &target)) return e;
  // Errors call the sides source and target, though the flags say from and to; any side other than
  // "from" is called the target.
  return OpenStore(target, side == "from" ? "source" : "target", db);
}

// The flags and options of the writing commands (copy, import).
void writeFlags(Flags* f, const std::string& where) {
  f->flag("overwrite", "replace records that hold another value in the " + where);
  f->integer("threads", "writers at once", 32);
}
WriteOptions writeOptions(const Flags& f) {
  WriteOptions opts;
  opts.overwrite = f.on("overwrite");
  // The clamp runs on the 64-bit value before the cast to int, so a huge number cannot wrap
  // around: -threads 0 gives 1 writer and -threads 5000 gives 1024.
  opts.threads = static_cast<int>(std::clamp<int64_t>(f.num("threads"), 1, 1024));
  return opts;
}

// The returned Source holds only a reference to db, so the store must stay open until the last
// call of the Source has returned. Each call starts a new scan, which lets verify go over the same
// store more than once.
Source scanOf(storage::DB& db) {
  return [&db](const storage::DB::ScanPage& page) { return db.Scan("", kPageSize, page); };
}

// The records of source, each counted into *counts as it passes.
Source counted(Source source, Counts* counts) {
  // The wrapped source is moved into the closure, but counts is only pointed to and must outlive
  // it. Records are counted before page is called, because page gets a reference it may change the
  // vector through. An error from page is returned unchanged to the source.
  return [source = std::move(source), counts](const storage::DB::ScanPage& page) {
    return source([&](std::vector<storage::Record>& recs) {
      for (const storage::Record& r : recs) counts->add(r);
      return page(recs);
    });
  };
}

// The number of records in db, for a progress bar's total: counted first
// where the bar is shown, 0 (no total) where it is not.
Error progressTotal(storage::DB& db, uint64_t* total) {
  *total = 0;
  // Counting costs a full extra scan, so it is done only when there is a bar to use it. The total
  // is that of the counting scan; a store changed by others meanwhile may give another number in
  // the real run.
  if (!Progress::Shown()) return {};
  Counts c;
  std::atomic<uint64_t> n{0};
  Progress p("counting", &n, 0);
  if (Error e = CountAll(scanOf(db), &c, &n)) return e;
  *total = c.total();
  return {};
}

// The steady clock is used because a change of the system time during a long run would otherwise
// distort the duration and the rate.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 500 records in 2 seconds give "2.0s, 250 records/s". A run too short to measure gives a rate of
// 0 instead of dividing by zero.
std::string rateText(uint64_t n, double secs) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1fs, %.0f records/s", secs, secs > 0 ? static_cast<double>(n) / secs : 0.0);
  return buf;
}

// Closes a store the tool wrote to (the cache kind writes its snapshot
// here, the embedded kinds release their locks).
Error closeStore(storage::DB& db, const std::string& role) {
  // The error is passed on with the store's role in front, because a store that failed to close
  // after writing must make the command fail even if each write went well.
  if (Error e = db.Close()) return Error::New("closing the " + role + ": " + e.message());
  return {};
}

// The summary of a copying run, and its exit status.
int finishWrite(const char* verb, const Tally& t, const Error& runErr, const Error& closeErr, bool overwrite,
                double secs, Reporter* report) {
  report->Finish();
  std::string line = std::string(verb) + ": " + std::to_string(t.read.load()) + " records read: " +
                     std::to_string(t.created.load()) + " created, " + std::to_string(t.same.load()) +
                     " already there, " + std::to_string(t.conflicts.load()) + " conflicts, ";
  if (overwrite) line += std::to_string(t.overwritten.load()) + " overwritten, ";
  line += std::to_string(t.errors.load()) + " errors (" + rateText(t.read.load(), secs) + ")";
  err(line);
  if (runErr) err(std::string(verb) + ": " + runErr.message());
  if (closeErr) err(std::string(verb) + ": " + closeErr.message());
  // Records already there do not count against success: 100 read with 90 created and 10 already
  // there ends with 0, while a single conflict or error ends with 1. A run error and a closing
  // error are both printed, since either can occur without the other.
  const bool ok = !runErr && !closeErr && t.conflicts == 0 && t.errors == 0;
  if (!ok && t.conflicts > 0 && !overwrite)
    err(std::string(verb) + ": conflicting records were left as they are; -overwrite replaces them");
  return ok ? 0 : kExitFailed;
}

// A copying run of verb (copy, import): every record of source (total of
// them, 0 where not known) written into target with the flags' options,
// the target closed (named role in errors), and the summary; the exit
// status.
int writeRun(const char* verb, const Flags& f, const Source& source, uint64_t total, storage::DB& target,
             const std::string& role) {
  Tally t;
  Reporter report;
  const WriteOptions opts = writeOptions(f);
  const auto start = std::chrono::steady_clock::now();
  Error runErr;
  {
    // The bar lives only in this block, so it is gone before the store is closed and the summary
    // is printed.
    Progress p(verb, &t.read, total);
    runErr = WriteAll(source, target, opts, &t, &report);
  }
  // The target is closed even when the run failed, and before the time is taken, so the seconds in
  // the summary include what closing had to do.
  Error closeErr = closeStore(target, role);
  return finishWrite(verb, t, runErr, closeErr, opts.overwrite, secondsSince(start), &report);
}

// Both stores are opened before anything is read, so a bad target is found without first counting
// the source. The source must stay open through writeRun, which scans it by reference. Its closing
// error is dropped because nothing was written to it.
int cmdCopy(const std::vector<std::string>& words) {
  Flags f("copy");
  pairFlags(&f);
  writeFlags(&f, "target");
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  if (!rest.empty()) {
    err("copy: unexpected argument \"" + rest[0] + "\"");
    return kExitUsage;
  }
  std::unique_ptr<storage::DB> src, dst;
  // The comma runs err first and then yields the exit status, so the message and the return fit
  // one statement; the other commands use the same form.
  if (Error e = openSide(f, "from", &src)) return err("copy: " + e.message()), kExitFailed;
  if (Error e = openSide(f, "to", &dst)) return err("copy: " + e.message()), kExitFailed;
  uint64_t total = 0;
  if (Error e = progressTotal(*src, &total)) return err("copy: reading the source: " + e.message()), kExitFailed;
  const int status = writeRun("copy", f, scanOf(*src), total, *dst, "target");
  (void)src->Close();
  return status;
}

int cmdImport(const std::vector<std::string>& words) {
  Flags f("import");
  storeFlags(&f);
  f.text("i", "the export to read (standard input without -i)");
  writeFlags(&f, "store");
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  if (!rest.empty()) return err("import: unexpected argument \"" + rest[0] + "\""), kExitUsage;
  ImportFile in;
  uint64_t records = 0;
  if (Error e = in.Open(f.str("i"))) return err("import: " + e.message()), kExitFailed;
  // The whole export is checked before the store is even opened: a bad
  // file changes nothing.
  if (Error e = in.Check(&records)) return err("import: " + e.message() + "; nothing was imported"), kExitFailed;
  std::unique_ptr<storage::DB> db;
  if (Error e = openSingle(f, &db)) return err("import: " + e.message()), kExitFailed;
  // Check has already counted the records, so the bar gets its total without the extra pass that
  // copy needs. The ImportFile stays in scope until the run is over, as the source reads from it.
  return writeRun("import", f, in.AsSource(kPageSize), records, *db, "store");
}

// Writes a header line, one line per record and a closing line with the record count. Each step
// runs only if the one before it succeeded, so the closing line marks a complete export, and an
// export cut short can be told by its absence.
int cmdExport(const std::vector<std::string>& words) {
  Flags f("export");
  storeFlags(&f);
  f.text("o", "the file to write (gzip when it ends in .gz; standard output without -o)");
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  if (!rest.empty()) return err("export: unexpected argument \"" + rest[0] + "\""), kExitUsage;
  std::unique_ptr<storage::DB> db;
  if (Error e = openSingle(f, &db)) return err("export: " + e.message()), kExitFailed;
  const std::string path = f.str("o");
  uint64_t total = 0;
  if (Error e = progressTotal(*db, &total)) return err("export: " + e.message()), kExitFailed;
  ExportFile file;
  // The output is opened only after the store has been opened and counted, so a wrong address or
  // password fails before the output file is touched.
  if (Error e = file.Open(path)) return err("export: " + e.message()), kExitFailed;
  std::atomic<uint64_t> n{0};
  const auto start = std::chrono::steady_clock::now();
  Error runErr = file.Write(HeaderLine());
  if (!runErr) {
    Progress p("export", &n, total);
    std::string lines;
    runErr = db->Scan("", kPageSize, [&](std::vector<storage::Record>& page) -> Error {
      // The same string serves each page, and the page goes out in one Write. An error from Write
      // is returned to Scan, whose result ends up in runErr.
      lines.clear();
      for (const storage::Record& r : page) AppendRecordLine(&lines, r);
      n += page.size();
      return file.Write(lines);
    });
  }
  // By now each page has been scanned and written without error, so n is the exact number of
  // records above the closing line.
  if (!runErr) runErr = file.Write(TrailerLine(n.load()));
  if (!runErr) runErr = file.Finish();
  (void)db->Close();
  const std::string where = path.empty() ? "standard output" : path;
  if (runErr) {
    err("export: " + runErr.message());
    err("export: stopped after " + std::to_string(n.load()) + " records; " +
        (path.empty() ? "what went out lacks its closing line, and import refuses it"
                      : "the partial file " + path + ".partial lacks its closing line, and import refuses it"));
    return kExitFailed;
  }
  // The summary goes to standard error because standard output may be carrying the export itself.
  err("export: " + std::to_string(n.load()) + " records written to " + where + " (" +
      rateText(n.load(), secondsSince(start)) + ")");
  return 0;
}

// Prints its figures only after the whole scan has succeeded, so a failed count leaves standard
// output empty instead of showing partial numbers.
int cmdCount(const std::vector<std::string>& words) {
  Flags f("count");
  storeFlags(&f);
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  if (!rest.empty()) return err("count: unexpected argument \"" + rest[0] + "\""), kExitUsage;
  std::unique_ptr<storage::DB> db;
  if (Error e = openSingle(f, &db)) return err("count: " + e.message()), kExitFailed;
  Counts c;
  std::atomic<uint64_t> n{0};
  Error e;
  {
    Progress p("count", &n, 0);
    e = CountAll(scanOf(*db), &c, &n);
  }
  (void)db->Close();
  if (e) return err("count: " + e.message()), kExitFailed;
  out("users " + std::to_string(c.users));
  out("access " + std::to_string(c.access));
  out("token " + std::to_string(c.token));
  out("other " + std::to_string(c.other));
  out("total " + std::to_string(c.total()));
  return 0;
}

// Holds the to side's records against the from store, then finds what the to side lacks. Take u1,
// u2 and u3 in the from store, and u1, a different u2 and u4 in the to store: the first pass gives
// 1 alike, 1 differing and 1 missing (u4), the second gives 1 missing (u3), and the status is 1.
int cmdVerify(const std::vector<std::string>& words) {
  Flags f("verify");
  pairFlags(&f);
  f.text("to-file", "an export to hold the from store against, instead of a to store");
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  if (!rest.empty()) return err("verify: unexpected argument \"" + rest[0] + "\""), kExitUsage;
  const std::string file = f.str("to-file");
  if (!file.empty() && !f.str("to-store").empty()) {
    err("verify: give either -to-store or -to-file, not both");
    return kExitUsage;
  }
  // Declared outside the block because the source made from it below is read much later. The
  // export is checked in full before a store is opened, so a damaged file is reported as such and
  // not as differences.
  ImportFile exportFile;
  if (!file.empty()) {
    uint64_t records = 0;
    if (Error e = exportFile.Open(file)) return err("verify: " + e.message()), kExitFailed;
    if (Error e = exportFile.Check(&records)) return err("verify: " + e.message()), kExitFailed;
  }
  std::unique_ptr<storage::DB> left, right;  // the from store, the to store (none for an export)
  if (Error e = openSide(f, "from", &left)) return err("verify: " + e.message()), kExitFailed;
  if (file.empty()) {
    if (Error e = openSide(f, "to", &right)) return err("verify: " + e.message()), kExitFailed;
  }
  // right stays null when an export is given, and from here on that null tells the two cases
  // apart.
  const std::string fromName = "the from store", toName = right ? "the to store" : "the export";
  Reporter report;
  Comparison a;  // the to side's records, held against the from store
  Comparison b;  // the from store's records, held against the to store
  Counts fromCounts, toCounts;
  Error e;
  {
    std::atomic<uint64_t> n{0};
    Progress p("verify", &n, 0);
    Source toSide = right ? scanOf(*right) : exportFile.AsSource(kPageSize);
    e = CompareWith(counted(toSide, &toCounts), *left, &a, &report, fromName, &n);
    // The from side: against the to store, for what that lacks; an export
    // cannot be looked up in, so the from store is only counted.
    if (!e && right) e = CompareWith(counted(scanOf(*left), &fromCounts), *right, &b, &report, toName, &n);
    else if (!e) e = CountAll(scanOf(*left), &fromCounts, &n);
  }
  (void)left->Close();
  if (right) (void)right->Close();
  if (e) return err("verify: " + e.message()), kExitFailed;
  report.Finish();
  // Against an export, the records it does not hold: the from store's count
  // beyond what matched (a store that gives a record twice in a scan counts
  // it twice).
  const uint64_t matched = a.same + a.differ;
  // With two stores the second pass supplies the number, and only its missing count is used, so a
  // differing record is not counted twice. With an export it is a subtraction: 3 records in the
  // from store less 2 matched leaves 1. The comparison guards the unsigned subtraction, which
  // would wrap to a huge number if the store gave fewer records than matched.
  const uint64_t onlyFrom = right ? b.missing : fromCounts.total() > matched ? fromCounts.total() - matched : 0;
  err("verify: " + std::to_string(fromCounts.total()) + " records in " + fromName + ", " +
      std::to_string(toCounts.total()) + " in " + toName + ": " + std::to_string(a.same) + " alike, " +
      std::to_string(a.differ) + " differ, " + std::to_string(onlyFrom) + " only in " + fromName + ", " +
      std::to_string(a.missing) + " only in " + toName);
  return a.differ + a.missing + onlyFrom == 0 ? 0 : kExitFailed;
}

// Serves both revoke and delete, either through the running service when -admin is given or
// directly on the store. With -admin the store flags are not looked at. The command word is also
// the action sent to the management port and the prefix of each message.
int cmdAccount(const std::string& command, const std::vector<std::string>& words) {
  Flags f(command);
  storeFlags(&f);
  f.text("admin", "the running service's management port (http://host:port), instead of the store");
  f.text("admin-token-file", "the file holding the management port's token (else TARNWICK_ADMIN_TOKEN_FILE)");
  std::vector<std::string> rest;
  if (f.parse(words, &rest)) return kExitUsage;
  // Exactly one name is required before anything is contacted, so a forgotten or an extra word
  // changes no account.
  if (rest.size() != 1) {
    err(command + ": one user name expected after the flags, " + std::to_string(rest.size()) + " given");
    return kExitUsage;
  }
  const std::string& name = rest[0];
  if (std::string url = f.str("admin"); !url.empty()) {
    std::string tokenFile = f.strOrEnv("admin-token-file", "TARNWICK_ADMIN_TOKEN_FILE");
    if (tokenFile.empty()) {
      err(command + ": -admin needs the token: -admin-token-file or TARNWICK_ADMIN_TOKEN_FILE");
      return kExitUsage;
    }
    std::string token;
    if (Error e = config::ReadSecretFile("admin token file", tokenFile, &token))
      return err(command + ": " + e.message()), kExitFailed;
    AdminAnswer answer;
    if (Error e = PostUserAction(url, token, name, command, &answer)) return err(command + ": " + e.message()), kExitFailed;
    // PostUserAction reports an error only when no answer came, so a refusal such as 401 arrives
    // here as an answer and has to be told from success by its status.
    if (answer.status == 200) {
      err(command + ": " + answer.body);
      return 0;
    }
    err(command + ": the management port answered " + std::to_string(answer.status) + ": " + answer.body);
    return kExitFailed;
  }
  std::unique_ptr<storage::DB> db;
  if (Error e = openSingle(f, &db)) return err(command + ": " + e.message()), kExitFailed;
  server::AccountChange change;
  // Any command other than "revoke" deletes the user, so Main must pass only these two words; a
  // further account command needs its own branch here.
  Error e = command == "revoke" ? server::RevokeUser(*db, name, &change) : server::DeleteUser(*db, name, &change);
  // Closed before the result is examined, so the store is closed on each path below. The error of
  // the change itself is reported ahead of a closing error, and an unknown user gets its own
  // message.
  Error closeErr = closeStore(*db, "store");
  if (e == server::ErrNoSuchUser) return err(command + ": no user \"" + name + "\" in the store"), kExitFailed;
  if (e) return err(command + ": " + e.message()), kExitFailed;
  if (closeErr) return err(command + ": " + closeErr.message()), kExitFailed;
  if (command == "revoke") {
    // Revoking a user without an access value is not a failure: the message differs, but the
    // status is 0 in both cases.
    err(change.hadAccess ? "revoke: \"" + name + "\" revoked: the next authorization makes a new access value"
                         : "revoke: \"" + name + "\" had no access value; nothing to revoke");
  } else {
    err("delete: \"" + name + "\" deleted");
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // The min keeps the range valid when there is no command: with argc 1 it is empty, and with argc
  // 4 it holds argv[2] and argv[3].
  std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "copy") return cmdCopy(words);
  if (command == "verify") return cmdVerify(words);
  if (command == "export") return cmdExport(words);
  if (command == "import") return cmdImport(words);
  if (command == "count") return cmdCount(words);
  if (command == "revoke" || command == "delete") return cmdAccount(command, words);
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The temporary string behind c_str() lives until the end of the whole statement, so the pointer
  // is still valid while fputs reads it.
  std::fputs(command.empty() ? "tarnwickctl: no command given\n"
                             : ("tarnwickctl: unknown command \"" + command + "\"\n").c_str(),
             stderr);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

}  // namespace ctl
