// SQL that records, granted, every consent a recorded session needs before it is transcribed
// (recording, and transcription and analysis, from the therapist and the client), for the
// benchmarks that seed a workspace. Pure.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace talvorin::bench {

// `n` numbers the records' ids and is advanced, so the consents of several sessions never share one.
inline std::string granted_consents(const std::string& client, const std::string& session, int& n) {
  std::string sql;
  for (const char* scope : {"recording", "transcription_and_analysis"}) {
    for (const auto& [participant, key] : {std::pair<std::string, std::string>{R"({"kind":"therapist"})", "therapist"},
                                           {R"({"kind":"client","clientId":")" + client + "\"}", "client:" + client}}) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 50'000 + ++n);
      sql +=
          "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
          "VALUES ('" +
          std::string(id) + "','" + client + "','" + session + "','" + participant + "','" + key + "','" + scope +
          "','granted',1000);";
    }
  }
  return sql;
}

}  // namespace talvorin::bench
