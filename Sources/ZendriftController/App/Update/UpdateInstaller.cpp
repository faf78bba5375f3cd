#include "ZendriftController/App/Update/UpdateInstaller.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "ZendriftController/App/Update/UpdateArchive.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"
#include "ZendriftController/App/Update/UpdateSignature.hpp"

namespace zd::controller::update {

namespace {

[[noreturn]] void installRefused(const std::string& why) {
    throw UpdateFailure::updater(code::downloadFailed, "更新未能安装：" + why);
}

void installRemoveTree(const std::filesystem::path& tree) {
    std::error_code ignored;
    std::filesystem::remove_all(tree, ignored);
}

}  // namespace

void UpdateInstaller::install(std::span<const unsigned char> archive, std::string_view publicKey,
                              std::string_view signature) {
    auto step = [&](Step s) {
        if (afterStep) afterStep(s);
    };
    UpdateSignature::verify(publicKey, signature, archive);
    step(Step::verified);

    const std::filesystem::path bundle = bundle_.lexically_normal();
    struct stat current {};
    if (lstat(bundle.c_str(), &current) != 0 || !S_ISDIR(current.st_mode)) installRefused("找不到当前应用目录");
    // Beside the bundle, so the exchange stays within one file system; a hidden name of its own.
    std::string pattern = (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) installRefused("无法创建暂存目录");
    const std::filesystem::path staging = pattern;
    try {
        UpdateArchive::extract(archive, staging);
        step(Step::staged);
        struct stat controller {};
        if (lstat((staging / controllerPath).c_str(), &controller) != 0 || !S_ISREG(controller.st_mode) ||
            (controller.st_mode & S_IXUSR) == 0)
            installRefused("更新包中没有控制器");
        // The new tree gets the old one's permissions: writable by nobody else.
        if (chmod(staging.c_str(), current.st_mode & 0755) != 0) installRefused("无法设置暂存目录权限");
        step(Step::checked);
        if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
            installRefused(std::string("无法替换应用目录（") + std::system_category().message(errno) + "）");
    } catch (...) {
        installRemoveTree(staging);
        throw;
    }
    // The staging name now holds the old tree; the new one is in place whatever happens to it.
    installRemoveTree(staging);
    step(Step::swapped);
}

}  // namespace zd::controller::update
