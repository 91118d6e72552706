/*
 * Gives type numbers and tagged values their names and text forms, and makes time points in the
 * local zone. KindName takes the six argument kinds' names from String, while FormatValue hands
 * durations, times and floats to the formatters of args/text.h. Now and AddLocal settle the
 * instant first, then localZone fills in the offset and abbreviation for it, or UTC when the
 * conversion fails.
 */
#include "args/type.h"

#include <time.h>

#include <cstdio>

#include "args/text.h"

namespace args {

std::string String(Type t) {
  switch (t) {
    case INT: return "int";
    case STRING: return "string";
    case BOOL: return "bool";
    case DURATION: return "time.Duration";
    case TIME: return "time.Time";
    case FLOAT: return "float32";
  }
  return "<nil>";
}

namespace {

// The local zone's offset and abbreviation at the instant secs.
void localZone(int64_t secs, Time* t) {
  // The static makes tzset run once, even under concurrent first calls; localtime_r need not read
  // TZ itself.
  static const bool ready = (::tzset(), true);
  (void)ready;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) != nullptr) {
    t->offset = static_cast<int32_t>(tm.tm_gmtoff);
    t->zone = tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? tm.tm_zone : "UTC";
  } else {
    t->offset = 0;
    t->zone = "UTC";
  }
}

}  // namespace

Time Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  localZone(t.seconds, &t);
  return t;
}

Time AddLocal(const Time& t, Duration d) {
  int64_t n = d.count();
  Time out;
  int64_t secs = n / 1000000000;
  // Division truncates toward zero, so the remainder has d's sign and, with t.nanos in range, one
  // carry is enough. For t.nanos 200000000 and d of -1.5 s, secs -1 and nanos -300000000 become -2
  // and 700000000.
  int64_t nanos = t.nanos + n % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  } else if (nanos >= 1000000000) {
    nanos -= 1000000000;
    ++secs;
  }
  out.seconds = t.seconds + secs;
  out.nanos = static_cast<int32_t>(nanos);
  localZone(out.seconds, &out);
  return out;
}

std::string KindName(const TaggedValue& v) {
  // The indexes follow the order of TaggedValue's alternatives, one above the Type numbers because
  // 0 is std::monostate; reordering the variant means renumbering these cases.
  switch (v.index()) {
    case 1: return String(INT);
    case 2: return String(STRING);
    case 3: return String(BOOL);
    case 4: return String(DURATION);
    case 5: return String(TIME);
    case 6: return String(FLOAT);
    case 7: return "float64";
    case 8: return "*flag";
  }
  return "<nil>";
}

std::string FormatValue(const TaggedValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(const Time& t) const { return FormatTime(t); }
    std::string operator()(float f) const { return FormatFloat32(f); }
    std::string operator()(double f) const { return FormatFloat64(f); }
    std::string operator()(const FlagHandle& h) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(h.storage.get()));
      return buf;
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace args
