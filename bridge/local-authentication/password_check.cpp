/*
 * Checks the current user's account password through PAM and returns the result as a
 * PlatformOutcome. check_account_password copies what it needs from the shared ContextState under
 * its mutex, takes the password set there or asks for one in a dialog, and passes it to run_pam.
 * PAM then calls back into converse, which answers the prompts from the Conversation. The
 * Conversation must therefore outlive the PAM handle, and its password is overwritten once PAM has
 * finished.
 */
#include "bridge/local-authentication/password_check.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include "bridge/local-authentication/local_authentication.h"

namespace local_authentication {
namespace {

constexpr const char* kPamService = "talvorin";
constexpr const char* kRefused = "Your computer account password was not accepted.";
constexpr const char* kPasswordCancelled = "Authentication was cancelled.";
constexpr const char* kPasswordNotInteractive =
    "Authentication needs your computer account password, and no prompt may be shown.";
constexpr const char* kPasswordInvalidated = "The authentication request was invalidated.";
constexpr const char* kPasswordStopped = "Authentication was cancelled by the system.";
constexpr const char* kUnavailable = "Your computer account password could not be checked.";

// Looks up the real user id. The fields of entry point into buffer, so the name is copied into the
// returned string before buffer goes. A failed lookup or a missing record gives an empty name.
std::string current_user() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

struct Conversation {
  std::string user;
  std::vector<char> password;
};

// PAM releases replies with free(), so they must come from malloc. The source is not terminated: a
// password of 3 characters takes 4 bytes, the last for the NUL.
char* copy_reply(const char* text, size_t length) {
  auto* reply = static_cast<char*>(std::malloc(length + 1));
  if (reply == nullptr) return nullptr;
  std::memcpy(reply, text, length);
  reply[length] = '\0';
  return reply;
}

// Returning PAM_SUCCESS hands the reply array and its strings over to PAM; on failure nothing is
// handed over, so they are freed here. calloc leaves the reply of a skipped message null.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = copy_reply(conversation->password.data(), conversation->password.size());
    } else if (style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = copy_reply(conversation->user.data(), conversation->user.size());
    } else {
      continue;  // information and error texts need no answer
    }
    if (replies[i].resp == nullptr) {
      // If the third reply fails (i = 2), replies 0 and 1 are overwritten and freed, passing over
      // skipped messages.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp != nullptr) {
          explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

PlatformOutcome password_refused(int32_t code, const char* text) { return {false, code, text}; }

PlatformOutcome run_pam(const std::string& config_dir, Conversation& conversation) {
  pam_conv conv{&converse, &conversation};
  pam_handle_t* handle = nullptr;
  const int started = config_dir.empty() ? pam_start(kPamService, conversation.user.c_str(), &conv, &handle)
                                         : pam_start_confdir(kPamService, conversation.user.c_str(), &conv,
                                                             config_dir.c_str(), &handle);
  if (started != PAM_SUCCESS) return password_refused(LA_ERROR_AUTHENTICATION_FAILED, kUnavailable);
  int result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // A matching password is not enough: the account must also be valid now, so an expired one is
  // refused here.
  if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, result);
  if (result == PAM_SUCCESS) return {true, 0, {}};
  return password_refused(LA_ERROR_AUTHENTICATION_FAILED, kRefused);
}

}  // namespace

PlatformOutcome check_account_password(const std::shared_ptr<ContextState>& state, std::stop_token stop) {
  Conversation conversation{current_user(), {}};
  if (conversation.user.empty()) return password_refused(LA_ERROR_PASSCODE_NOT_SET, kUnavailable);
  std::string reason;
  std::optional<std::string> cancel_title;
  std::string config_dir;
  bool interaction_not_allowed = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->invalidated) return password_refused(LA_ERROR_INVALID_CONTEXT, kPasswordInvalidated);
    if (state->password) conversation.password = *state->password;
    reason = state->localized_reason;
    cancel_title = state->cancel_title;
    config_dir = state->pam_config_dir;
    interaction_not_allowed = state->interaction_not_allowed;
  }
  // A password set on the context skips the prompt, even when interaction is not allowed; an empty
  // one counts as not given.
  const bool given = !conversation.password.empty();
  if (!given) {
    if (interaction_not_allowed) return password_refused(LA_ERROR_NOT_INTERACTIVE, kPasswordNotInteractive);
    PromptAnswer answer = ask_password_in_dialog(reason, cancel_title, stop);
    // The stop is tested first, or a system cancellation would be reported as the user's. An
    // answer that did arrive is still checked.
    if (!answer.answered && stop.stop_requested()) return password_refused(LA_ERROR_SYSTEM_CANCEL, kPasswordStopped);
    if (!answer.answered) return password_refused(LA_ERROR_USER_CANCEL, kPasswordCancelled);
    conversation.password = std::move(answer.password);
  }
  PlatformOutcome outcome = run_pam(config_dir, conversation);
  explicit_bzero(conversation.password.data(), conversation.password.size());
  return outcome;
}

}  // namespace local_authentication
