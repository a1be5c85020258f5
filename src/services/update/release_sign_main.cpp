// talvorin-release-sign: makes the release keys and signs a release bundle with both.
//   keygen <folder>                             updater.key/.pub and release.key/.pub (keys 0600)
//   sign <folder> <version> <target> <bundle>   <bundle>.sig (updater) and <bundle>.pqsig (release)
// Private keys stay in the folder the caller names; none is ever part of the source tree.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/updater/base64.hpp"
#include "services/update/release_signing.hpp"

namespace {

namespace signing = talvorin::services::update::signing;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes beside the target and renames over it, so a failed write leaves an existing file as it
// was. For a secret, the mode is narrowed while the temporary file is still empty, before the text
// goes in.
void write_file(const fs::path& path, const std::string& text, bool secret) {
  const auto temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (secret) ::chmod(temporary.c_str(), 0600);
    out << text;
    // Flushing here makes a full disk show as an error before the rename, and the closing brace
    // ends the stream before the file is moved.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  fs::rename(temporary, path);
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int keygen(const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // Either key alone is enough to refuse, so an existing pair is not overwritten. After a run that
  // stopped once updater.key was written, that file has to go before keygen works again.
  if (fs::exists(folder / "updater.key") || fs::exists(folder / "release.key"))
    throw std::runtime_error("keys already exist in " + folder.string());
  const auto updater = signing::generate_updater_key();
  const auto release = signing::generate_release_key();
  write_file(folder / "updater.key", updater.private_pem, true);
  write_file(folder / "updater.pub", updater.public_key.to_line() + "\n", false);
  write_file(folder / "release.key", talvorin::platform::updater::base64_encode(release.secret_key.span()) + "\n",
             true);
  write_file(folder / "release.pub", release.public_spki_base64() + "\n", false);
  return 0;
}

// Both signatures cover the same bytes, read once into memory. The target goes only into the
// .pqsig transcript, and the trusted comment in .sig names the file without its folder:
// /out/app.tar gives file:app.tar.
int sign(const fs::path& folder, const std::string& version, const std::string& target, const fs::path& bundle_path) {
  const auto updater = signing::load_updater_key(read_file(folder / "updater.key"));
  // keygen ends the file with a line break, which has to go before strict decoding.
  const auto secret = talvorin::platform::updater::base64_decode_strict(trim(read_file(folder / "release.key")));
  if (!secret) throw std::runtime_error("release.key is not base64");
  const auto text = read_file(bundle_path);
  const std::span<const std::uint8_t> bundle(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  write_file(bundle_path.string() + ".sig",
             signing::sign_bundle(updater, bundle, version, bundle_path.filename().string()), false);
  write_file(bundle_path.string() + ".pqsig", signing::sign_release(*secret, version, target, bundle), false);
  return 0;
}

}  // namespace

// Exit codes: 0 done, 1 an exception, 2 wrong usage. argc counts the program name, so keygen with
// its folder makes 3 and sign with its four arguments makes 6.
int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) return keygen(argv[2]);
    if (command == "sign" && argc == 6) return sign(argv[2], argv[3], argv[4], argv[5]);
    std::fputs(
        "usage: talvorin-release-sign keygen <folder>\n"
        "       talvorin-release-sign sign <folder> <version> <target> <bundle>\n",
        stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvorin-release-sign: %s\n", error.what());
    return 1;
  }
}
