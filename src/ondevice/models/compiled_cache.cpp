/*
 * Lists the non-empty bundle folders two levels below a namespace folder and later judges whether
 * such a list still holds on disk. The sorted list is the witness, which travels as JSON; the
 * health check tests its entries one by one, or takes a fresh inventory when there is no witness.
 * File-system failures are carried as CacheFault values, and classify decides which of them prove
 * a loss and which leave the answer open.
 */
#include "ondevice/models/compiled_cache.hpp"

#include <algorithm>

#include "core/base/try.hpp"

namespace talvorin::ondevice::models::compiled_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInventoryLimit = 4'096;
constexpr std::size_t kBundleLimit = 256;
constexpr std::size_t kPathLimit = 1'024;

CacheFault fault(std::errc code, std::string text) { return {std::make_error_code(code), std::move(text)}; }

// The path and each ancestor, links not followed: an error as it is, a link is a redirect.
std::expected<void, CacheFault> link_check(const fs::path& path) {
  // Goes from the path itself up to the root: /a/b is probed as /a/b, /a and /. The root is its
  // own parent, hence the break below; a relative path ends when the parent is empty.
  for (fs::path probe = path; !probe.empty(); probe = probe.parent_path()) {
    std::error_code ec;
    const auto status = fs::symlink_status(probe, ec);
    if (ec) return std::unexpected(CacheFault{ec, ec.message()});
    if (!fs::exists(status)) return std::unexpected(fault(std::errc::no_such_file_or_directory, "not found"));
    if (fs::is_symlink(status))
      return std::unexpected(fault(std::errc::permission_denied, "Redirected cache namespace"));
    if (probe == probe.parent_path()) break;
  }
  return {};
}

std::expected<bool, CacheFault> nonempty_directory(const fs::path& path) {
  TRY_VOID(link_check(path));
  std::error_code ec;
  // Something that exists but is not a directory answers false and is not a fault, so an inventory
  // skips it and goes on.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(CacheFault{ec, ec.message()});
  return it != fs::directory_iterator();
}

bool is_bundle_name(std::string_view name) {
  // A name with ".tmp." anywhere is refused, so "a.tmp.1.bundle" does not count while "a.bundle"
  // does.
  return name.size() >= 7 && name.ends_with(".bundle") && name.find(".tmp.") == std::string_view::npos;
}

bool plain_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// Witness text comes from outside, so its shape is checked before it is joined to the root: with
// namespace "n", "n/m/x.bundle" passes, while "n/../x.bundle" and "n/m/d/x.bundle" are refused.
// Any fault while looking at the folder also gives false.
bool witnessed_bundle_ok(const fs::path& root, std::string_view name_space, const std::string& bundle) {
  if (bundle.size() > kPathLimit || bundle.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = bundle.find('/', start);
    // For the last part slash is npos, and the huge length that results makes substr take the rest
    // of the text.
    parts.emplace_back(std::string_view(bundle).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || !std::ranges::all_of(parts, plain_component)) return false;
  if (parts[0] != name_space || !is_bundle_name(parts[2])) return false;
  const auto nonempty = nonempty_directory(root / bundle);
  return nonempty && *nonempty;
}

// Only an absent path, or a file where a folder should be, proves a loss. A denied access or a
// link, which link_check reports as permission_denied, leaves the state unknown.
CacheHealth classify(const CacheFault& error) {
  if (error.code == std::errc::no_such_file_or_directory || error.code == std::errc::not_a_directory) {
    return CacheHealth::NeedsRepair;
  }
  return CacheHealth::Unknown;
}

}  // namespace

std::optional<CacheLocation> speech_cache_location() { return std::nullopt; }

// The allowed characters leave out the slash, so a valid name is a single folder below the root
// and can't climb out of it.
bool valid_namespace(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+';
  });
}

nlohmann::ordered_json CacheWitness::to_json() const {
  nlohmann::ordered_json out;
  out["osBuild"] = os_build;
  out["bundles"] = bundles;
  return out;
}

std::optional<CacheWitness> CacheWitness::from_json(const nlohmann::json& value) {
  // Exactly two members, together with both lookups succeeding below, rules out unknown keys.
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  const auto kernel = value.find("osBuild");
  const auto bundles = value.find("bundles");
  if (kernel == value.end() || !kernel->is_string() || bundles == value.end() || !bundles->is_array()) {
    return std::nullopt;
  }
  CacheWitness witness{kernel->get<std::string>(), {}};
  for (const auto& item : *bundles) {
    if (!item.is_string()) return std::nullopt;
    witness.bundles.push_back(item.get<std::string>());
  }
  return witness;
}

std::expected<CacheWitness, CacheFault> capture(const fs::path& root, std::string_view name_space) {
  if (!valid_namespace(name_space)) return std::unexpected(fault(std::errc::invalid_argument, "Invalid OS build"));
  const fs::path base = root / std::string(name_space);
  TRY_VOID(link_check(base));
  std::size_t visited = 0;
  std::vector<std::string> bundles;
  std::error_code ec;
  fs::directory_iterator models(base, ec);
  if (ec) return std::unexpected(CacheFault{ec, ec.message()});
  for (const auto& model : models) {
    // One budget covers both levels: model folders, their entries and stray files all count
    // towards the 4,096, which bounds the work on an unexpectedly large tree.
    if (++visited > kInventoryLimit)
      return std::unexpected(fault(std::errc::too_many_files_open, "Cache inventory limit"));
    const auto status = model.symlink_status(ec);
    if (ec) return std::unexpected(CacheFault{ec, ec.message()});
    // The status does not follow links, so a linked model folder is not a directory here and is
    // skipped.
    if (!fs::is_directory(status)) continue;
    fs::directory_iterator inner(model.path(), ec);
    if (ec) return std::unexpected(CacheFault{ec, ec.message()});
    for (const auto& item : inner) {
      if (++visited > kInventoryLimit) {
        return std::unexpected(fault(std::errc::too_many_files_open, "Cache inventory limit"));
      }
      const auto item_status = item.symlink_status(ec);
      if (ec) return std::unexpected(CacheFault{ec, ec.message()});
      const std::string name = item.path().filename().string();
      if (!fs::is_directory(item_status) || !is_bundle_name(name)) continue;
      const auto nonempty = TRY(nonempty_directory(item.path()));
      if (!nonempty) continue;
      // Tested before adding, so 256 bundles are accepted and the 257th fails the whole capture;
      // health refuses a witness above the same limit.
      if (bundles.size() == kBundleLimit) {
        return std::unexpected(fault(std::errc::too_many_files_open, "Cache inventory limit"));
      }
      bundles.push_back(std::string(name_space) + "/" + model.path().filename().string() + "/" + name);
    }
  }
  // Directory order is unspecified; sorting makes equal contents give equal witnesses.
  std::ranges::sort(bundles);
  return CacheWitness{std::string(name_space), std::move(bundles)};
}

CacheHealth health(const fs::path& root, std::string_view name_space, const std::optional<CacheWitness>& witness) {
  if (auto checked = link_check(root); !checked) return classify(checked.error());
  // Without a witness there is nothing to compare with, so one non-empty bundle in the namespace
  // is enough for Healthy.
  if (!witness) {
    const auto listed = capture(root, name_space);
    if (!listed) return classify(listed.error());
    return listed->bundles.empty() ? CacheHealth::NeedsRepair : CacheHealth::Healthy;
  }
  // A witness taken under another namespace says nothing about the current one, so the disk is not
  // even looked at.
  if (witness->os_build != name_space) return CacheHealth::NeedsRepair;
  if (witness->bundles.empty() || witness->bundles.size() > kBundleLimit) return CacheHealth::NeedsRepair;
  for (const auto& bundle : witness->bundles) {
    // A redirected model folder is no proof of loss.
    if (bundle.size() <= kPathLimit && !bundle.starts_with('/')) {
      const auto model_dir = (root / bundle).parent_path();
      // This has to come before the bundle check, which turns every failure into false and so into
      // NeedsRepair. A missing model folder is not Unknown, passes here and is reported as a loss
      // by that check.
      if (auto checked = link_check(model_dir); !checked && classify(checked.error()) == CacheHealth::Unknown) {
        return CacheHealth::Unknown;
      }
    }
    if (!witnessed_bundle_ok(root, name_space, bundle)) return CacheHealth::NeedsRepair;
  }
  return CacheHealth::Healthy;
}

}  // namespace talvorin::ondevice::models::compiled_cache
