#include "port_list.h"

#include <algorithm>
#include <cstring>

namespace {

// Compares names with their digit runs as numbers: ttyUSB2 before ttyUSB10.
bool NaturalLess(const char* left, const char* right) {
    while (*left != '\0' && *right != '\0') {
        bool leftDigit = *left >= '0' && *left <= '9';
        bool rightDigit = *right >= '0' && *right <= '9';
        if (leftDigit && rightDigit) {
            while (*left == '0') {
                ++left;
            }
            while (*right == '0') {
                ++right;
            }
            size_t leftLength = std::strspn(left, "0123456789");
            size_t rightLength = std::strspn(right, "0123456789");
            if (leftLength != rightLength) {
                return leftLength < rightLength;
            }
            int order = std::strncmp(left, right, leftLength);
            if (order != 0) {
                return order < 0;
            }
            left += leftLength;
            right += rightLength;
            continue;
        }
        if (*left != *right) {
            return static_cast<unsigned char>(*left) < static_cast<unsigned char>(*right);
        }
        ++left;
        ++right;
    }
    return *left == '\0' && *right != '\0';
}

} // namespace

void SortPortsByName(PortListEntry* entries, int count) {
    std::sort(entries, entries + count, [](const PortListEntry& left, const PortListEntry& right) {
        return NaturalLess(left.name, right.name);
    });
}
