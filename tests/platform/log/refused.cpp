// Calls the log must refuse when the program is compiled; the build compiles this file once per
// case (REFUSED_CASE) and expects the compiler's reason. Case 0 is accepted: the harness works.
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

void refused(const std::string& client_name, std::string_view transcript_line, int count) {
  namespace log = talvorin::platform::log;
  (void)client_name;
  (void)transcript_line;
  (void)count;
#if REFUSED_CASE == 0
  log::info("accepted count={} name={}", count, log::Token("literal"));
#elif REFUSED_CASE == 1
  log::info("client={}", client_name);
#elif REFUSED_CASE == 2
  log::info("line={}", transcript_line);
#elif REFUSED_CASE == 3
  log::info(transcript_line);
#elif REFUSED_CASE == 4
  log::info("count={} other={}", count);
#elif REFUSED_CASE == 5
  log::info("{}", log::Token(transcript_line));
#elif REFUSED_CASE == 6
  log::info("json {\"count\":{}}", count);
#elif REFUSED_CASE == 7
  log::info("two\nlines");
#elif REFUSED_CASE == 8
  log::info("{}", client_name.c_str());
#elif REFUSED_CASE == 9
  char copied[16] = {};
  client_name.copy(copied, sizeof copied - 1);
  log::info("{}", log::Token(copied));
#endif
}
