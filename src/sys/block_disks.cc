// SPDX-License-Identifier: MIT
#include "sys/block_disks.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sys/replace_file.h"

namespace {

// A small sysfs attribute without its line feed and surrounding blanks; "" where there is none.
std::string attribute(const std::string& path)
{
    std::string text;
    std::string why;
    if (read_whole_file(path, 4096, &text, &why) != 0) {
        return "";
    }
    size_t begin = text.find_first_not_of(" \t\n");
    size_t end = text.find_last_not_of(" \t\n");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    folder_names(dir, &names);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A by-id name made of the model and serial ("ata-", "nvme-", "scsi-",
// "usb-") says which disk it is to a person; a "wwn-" or "nvme-eui." one only
// to a machine, so it is taken only where there is no other.
int preference(const std::string& name)
{
    return name.rfind("wwn-", 0) == 0 || name.rfind("nvme-eui.", 0) == 0 ? 1 : 0;
}

// The by-id links, each with the kernel name of the device it leads to.
std::vector<std::pair<std::string, std::string>> by_id_links(const std::string& root)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string dir = root + "/dev/disk/by-id";
    for (const std::string& name : entries(dir)) {
        char target[4096];
        ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        std::string t = target;
        out.emplace_back(name, t.substr(t.find_last_of('/') + 1));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return preference(a.first) < preference(b.first); });
    return out;
}

// The folder of the disk the block device in sysfs folder dir is on: a
// partition's is one folder up, a disk's is its own.
std::string disk_folder(const std::string& dir, bool partition)
{
    return partition ? dir + "/.." : dir;
}

// The one rule for hardware behind a block device: the kernel links its
// device into the disk's folder only where one stands behind it.
bool hardware_behind(const std::string& diskDir)
{
    return exists(diskDir + "/device");
}

} // namespace

std::vector<block_device_facts> block_devices(const std::string& root)
{
    std::vector<block_device_facts> out;
    auto links = by_id_links(root);
    for (const std::string& name : entries(root + "/sys/class/block")) {
        std::string dir = root + "/sys/class/block/" + name;
        block_device_facts f;
        f.kernelName = name;
        f.partition = exists(dir + "/partition");
        std::string disk = disk_folder(dir, f.partition);
        f.hardware = hardware_behind(disk);
        f.size = strtoull(attribute(dir + "/size").c_str(), nullptr, 10) * 512;  // sysfs counts 512-byte sectors
        f.model = attribute(disk + "/device/model");
        f.removable = attribute(disk + "/removable") == "1";
        f.readOnly = attribute(dir + "/ro") == "1";
        for (const auto& [link, target] : links) {
            if (target == name) {
                f.byId = "/dev/disk/by-id/" + link;
                break;
            }
        }
        out.push_back(f);
    }
    return out;
}

bool device_behind(const std::string& root, mode_t mode, dev_t rdev)
{
    if (!S_ISBLK(mode)) {
        return false;
    }
    std::string dir = root + "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    return hardware_behind(disk_folder(dir, exists(dir + "/partition")));
}
