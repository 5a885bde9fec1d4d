#include "plan/internal/expr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "base/utf8.h"

namespace orvinta::plan::internal {
namespace {

// ---- Characters ----
//
// The reader works on UTF-16 code units, as the library's reader does: a
// character beyond the first plane is two units, neither of which belongs
// to a name or to white space.

struct charRange {
  char16_t first, last;
};

// The units from U+0080 on that may start a name, and those that may
// continue one, as the chart library's reader has them, without U+2E2F,
// which it reads as a letter and the browser refuses in the code the
// library writes.
constexpr charRange kIdStart[] = {
    {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6},
    {0x00F8, 0x02C1}, {0x02C6, 0x02D1}, {0x02E0, 0x02E4}, {0x02EC, 0x02EC}, {0x02EE, 0x02EE},
    {0x0370, 0x0374}, {0x0376, 0x0377}, {0x037A, 0x037D}, {0x037F, 0x037F}, {0x0386, 0x0386},
    {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03F5}, {0x03F7, 0x0481},
    {0x048A, 0x052F}, {0x0531, 0x0556}, {0x0559, 0x0559}, {0x0561, 0x0587}, {0x05D0, 0x05EA},
    {0x05F0, 0x05F2}, {0x0620, 0x064A}, {0x066E, 0x066F}, {0x0671, 0x06D3}, {0x06D5, 0x06D5},
    {0x06E5, 0x06E6}, {0x06EE, 0x06EF}, {0x06FA, 0x06FC}, {0x06FF, 0x06FF}, {0x0710, 0x0710},
    {0x0712, 0x072F}, {0x074D, 0x07A5}, {0x07B1, 0x07B1}, {0x07CA, 0x07EA}, {0x07F4, 0x07F5},
    {0x07FA, 0x07FA}, {0x0800, 0x0815}, {0x081A, 0x081A}, {0x0824, 0x0824}, {0x0828, 0x0828},
    {0x0840, 0x0858}, {0x08A0, 0x08B2}, {0x0904, 0x0939}, {0x093D, 0x093D}, {0x0950, 0x0950},
    {0x0958, 0x0961}, {0x0971, 0x0980}, {0x0985, 0x098C}, {0x098F, 0x0990}, {0x0993, 0x09A8},
    {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9}, {0x09BD, 0x09BD}, {0x09CE, 0x09CE},
    {0x09DC, 0x09DD}, {0x09DF, 0x09E1}, {0x09F0, 0x09F1}, {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28}, {0x0A2A, 0x0A30}, {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39},
    {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E}, {0x0A72, 0x0A74}, {0x0A85, 0x0A8D}, {0x0A8F, 0x0A91},
    {0x0A93, 0x0AA8}, {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9}, {0x0ABD, 0x0ABD},
    {0x0AD0, 0x0AD0}, {0x0AE0, 0x0AE1}, {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10}, {0x0B13, 0x0B28},
    {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B35, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B5D},
    {0x0B5F, 0x0B61}, {0x0B71, 0x0B71}, {0x0B83, 0x0B83}, {0x0B85, 0x0B8A}, {0x0B8E, 0x0B90},
    {0x0B92, 0x0B95}, {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F}, {0x0BA3, 0x0BA4},
    {0x0BA8, 0x0BAA}, {0x0BAE, 0x0BB9}, {0x0BD0, 0x0BD0}, {0x0C05, 0x0C0C}, {0x0C0E, 0x0C10},
    {0x0C12, 0x0C28}, {0x0C2A, 0x0C39}, {0x0C3D, 0x0C3D}, {0x0C58, 0x0C59}, {0x0C60, 0x0C61},
    {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9},
    {0x0CBD, 0x0CBD}, {0x0CDE, 0x0CDE}, {0x0CE0, 0x0CE1}, {0x0CF1, 0x0CF2}, {0x0D05, 0x0D0C},
    {0x0D0E, 0x0D10}, {0x0D12, 0x0D3A}, {0x0D3D, 0x0D3D}, {0x0D4E, 0x0D4E}, {0x0D60, 0x0D61},
    {0x0D7A, 0x0D7F}, {0x0D85, 0x0D96}, {0x0D9A, 0x0DB1}, {0x0DB3, 0x0DBB}, {0x0DBD, 0x0DBD},
    {0x0DC0, 0x0DC6}, {0x0E01, 0x0E30}, {0x0E32, 0x0E33}, {0x0E40, 0x0E46}, {0x0E81, 0x0E82},
    {0x0E84, 0x0E84}, {0x0E87, 0x0E88}, {0x0E8A, 0x0E8A}, {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97},
    {0x0E99, 0x0E9F}, {0x0EA1, 0x0EA3}, {0x0EA5, 0x0EA5}, {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB},
    {0x0EAD, 0x0EB0}, {0x0EB2, 0x0EB3}, {0x0EBD, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0EC6, 0x0EC6},
    {0x0EDC, 0x0EDF}, {0x0F00, 0x0F00}, {0x0F40, 0x0F47}, {0x0F49, 0x0F6C}, {0x0F88, 0x0F8C},
    {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D}, {0x1061, 0x1061},
    {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E}, {0x10A0, 0x10C5},
    {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248}, {0x124A, 0x124D},
    {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D},
    {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5},
    {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A}, {0x1380, 0x138F},
    {0x13A0, 0x13F4}, {0x1401, 0x166C}, {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA},
    {0x16EE, 0x16F8}, {0x1700, 0x170C}, {0x170E, 0x1711}, {0x1720, 0x1731}, {0x1740, 0x1751},
    {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC},
    {0x1820, 0x1877}, {0x1880, 0x18A8}, {0x18AA, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E},
    {0x1950, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB}, {0x19C1, 0x19C7}, {0x1A00, 0x1A16},
    {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33}, {0x1B45, 0x1B4B}, {0x1B83, 0x1BA0},
    {0x1BAE, 0x1BAF}, {0x1BBA, 0x1BE5}, {0x1C00, 0x1C23}, {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D},
    {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF1}, {0x1CF5, 0x1CF6}, {0x1D00, 0x1DBF}, {0x1E00, 0x1F15},
    {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59},
    {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC},
    {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB},
    {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071}, {0x207F, 0x207F},
    {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115},
    {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D},
    {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2160, 0x2188},
    {0x2C00, 0x2C2E}, {0x2C30, 0x2C5E}, {0x2C60, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3},
    {0x2D00, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F},
    {0x2D80, 0x2D96}, {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE},
    {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x3005, 0x3007},
    {0x3021, 0x3029}, {0x3031, 0x3035}, {0x3038, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F},
    {0x30A1, 0x30FA}, {0x30FC, 0x30FF}, {0x3105, 0x312D}, {0x3131, 0x318E}, {0x31A0, 0x31BA},
    {0x31F0, 0x31FF}, {0x3400, 0x4DB5}, {0x4E00, 0x9FCC}, {0xA000, 0xA48C}, {0xA4D0, 0xA4FD},
    {0xA500, 0xA60C}, {0xA610, 0xA61F}, {0xA62A, 0xA62B}, {0xA640, 0xA66E}, {0xA67F, 0xA69D},
    {0xA6A0, 0xA6EF}, {0xA717, 0xA71F}, {0xA722, 0xA788}, {0xA78B, 0xA78E}, {0xA790, 0xA7AD},
    {0xA7B0, 0xA7B1}, {0xA7F7, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822},
    {0xA840, 0xA873}, {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA90A, 0xA925},
    {0xA930, 0xA946}, {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xA9E0, 0xA9E4},
    {0xA9E6, 0xA9EF}, {0xA9FA, 0xA9FE}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42}, {0xAA44, 0xAA4B},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA7E, 0xAAAF}, {0xAAB1, 0xAAB1}, {0xAAB5, 0xAAB6},
    {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEA},
    {0xAAF2, 0xAAF4}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26},
    {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB5F}, {0xAB64, 0xAB65}, {0xABC0, 0xABE2},
    {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36},
    {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1},
    {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7},
    {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC},
};

constexpr charRange kIdPart[] = {
    {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6},
    {0x00F8, 0x02C1}, {0x02C6, 0x02D1}, {0x02E0, 0x02E4}, {0x02EC, 0x02EC}, {0x02EE, 0x02EE},
    {0x0300, 0x0374}, {0x0376, 0x0377}, {0x037A, 0x037D}, {0x037F, 0x037F}, {0x0386, 0x0386},
    {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03F5}, {0x03F7, 0x0481},
    {0x0483, 0x0487}, {0x048A, 0x052F}, {0x0531, 0x0556}, {0x0559, 0x0559}, {0x0561, 0x0587},
    {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7},
    {0x05D0, 0x05EA}, {0x05F0, 0x05F2}, {0x0610, 0x061A}, {0x0620, 0x0669}, {0x066E, 0x06D3},
    {0x06D5, 0x06DC}, {0x06DF, 0x06E8}, {0x06EA, 0x06FC}, {0x06FF, 0x06FF}, {0x0710, 0x074A},
    {0x074D, 0x07B1}, {0x07C0, 0x07F5}, {0x07FA, 0x07FA}, {0x0800, 0x082D}, {0x0840, 0x085B},
    {0x08A0, 0x08B2}, {0x08E4, 0x0963}, {0x0966, 0x096F}, {0x0971, 0x0983}, {0x0985, 0x098C},
    {0x098F, 0x0990}, {0x0993, 0x09A8}, {0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9},
    {0x09BC, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CE}, {0x09D7, 0x09D7}, {0x09DC, 0x09DD},
    {0x09DF, 0x09E3}, {0x09E6, 0x09F1}, {0x0A01, 0x0A03}, {0x0A05, 0x0A0A}, {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28}, {0x0A2A, 0x0A30}, {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39},
    {0x0A3C, 0x0A3C}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A59, 0x0A5C}, {0x0A5E, 0x0A5E}, {0x0A66, 0x0A75}, {0x0A81, 0x0A83}, {0x0A85, 0x0A8D},
    {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8}, {0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9},
    {0x0ABC, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD}, {0x0AD0, 0x0AD0}, {0x0AE0, 0x0AE3},
    {0x0AE6, 0x0AEF}, {0x0B01, 0x0B03}, {0x0B05, 0x0B0C}, {0x0B0F, 0x0B10}, {0x0B13, 0x0B28},
    {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B35, 0x0B39}, {0x0B3C, 0x0B44}, {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4D}, {0x0B56, 0x0B57}, {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B63}, {0x0B66, 0x0B6F},
    {0x0B71, 0x0B71}, {0x0B82, 0x0B83}, {0x0B85, 0x0B8A}, {0x0B8E, 0x0B90}, {0x0B92, 0x0B95},
    {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C}, {0x0B9E, 0x0B9F}, {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA},
    {0x0BAE, 0x0BB9}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCD}, {0x0BD0, 0x0BD0},
    {0x0BD7, 0x0BD7}, {0x0BE6, 0x0BEF}, {0x0C00, 0x0C03}, {0x0C05, 0x0C0C}, {0x0C0E, 0x0C10},
    {0x0C12, 0x0C28}, {0x0C2A, 0x0C39}, {0x0C3D, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56}, {0x0C58, 0x0C59}, {0x0C60, 0x0C63}, {0x0C66, 0x0C6F}, {0x0C81, 0x0C83},
    {0x0C85, 0x0C8C}, {0x0C8E, 0x0C90}, {0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9},
    {0x0CBC, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD}, {0x0CD5, 0x0CD6}, {0x0CDE, 0x0CDE},
    {0x0CE0, 0x0CE3}, {0x0CE6, 0x0CEF}, {0x0CF1, 0x0CF2}, {0x0D01, 0x0D03}, {0x0D05, 0x0D0C},
    {0x0D0E, 0x0D10}, {0x0D12, 0x0D3A}, {0x0D3D, 0x0D44}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4E},
    {0x0D57, 0x0D57}, {0x0D60, 0x0D63}, {0x0D66, 0x0D6F}, {0x0D7A, 0x0D7F}, {0x0D82, 0x0D83},
    {0x0D85, 0x0D96}, {0x0D9A, 0x0DB1}, {0x0DB3, 0x0DBB}, {0x0DBD, 0x0DBD}, {0x0DC0, 0x0DC6},
    {0x0DCA, 0x0DCA}, {0x0DCF, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DE6, 0x0DEF},
    {0x0DF2, 0x0DF3}, {0x0E01, 0x0E3A}, {0x0E40, 0x0E4E}, {0x0E50, 0x0E59}, {0x0E81, 0x0E82},
    {0x0E84, 0x0E84}, {0x0E87, 0x0E88}, {0x0E8A, 0x0E8A}, {0x0E8D, 0x0E8D}, {0x0E94, 0x0E97},
    {0x0E99, 0x0E9F}, {0x0EA1, 0x0EA3}, {0x0EA5, 0x0EA5}, {0x0EA7, 0x0EA7}, {0x0EAA, 0x0EAB},
    {0x0EAD, 0x0EB9}, {0x0EBB, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0EC6, 0x0EC6}, {0x0EC8, 0x0ECD},
    {0x0ED0, 0x0ED9}, {0x0EDC, 0x0EDF}, {0x0F00, 0x0F00}, {0x0F18, 0x0F19}, {0x0F20, 0x0F29},
    {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F3E, 0x0F47}, {0x0F49, 0x0F6C},
    {0x0F71, 0x0F84}, {0x0F86, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x1000, 0x1049},
    {0x1050, 0x109D}, {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA},
    {0x10FC, 0x1248}, {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D},
    {0x1260, 0x1288}, {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE},
    {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315},
    {0x1318, 0x135A}, {0x135D, 0x135F}, {0x1380, 0x138F}, {0x13A0, 0x13F4}, {0x1401, 0x166C},
    {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x16F8}, {0x1700, 0x170C},
    {0x170E, 0x1714}, {0x1720, 0x1734}, {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770},
    {0x1772, 0x1773}, {0x1780, 0x17D3}, {0x17D7, 0x17D7}, {0x17DC, 0x17DD}, {0x17E0, 0x17E9},
    {0x180B, 0x180D}, {0x1810, 0x1819}, {0x1820, 0x1877}, {0x1880, 0x18AA}, {0x18B0, 0x18F5},
    {0x1900, 0x191E}, {0x1920, 0x192B}, {0x1930, 0x193B}, {0x1946, 0x196D}, {0x1970, 0x1974},
    {0x1980, 0x19AB}, {0x19B0, 0x19C9}, {0x19D0, 0x19D9}, {0x1A00, 0x1A1B}, {0x1A20, 0x1A5E},
    {0x1A60, 0x1A7C}, {0x1A7F, 0x1A89}, {0x1A90, 0x1A99}, {0x1AA7, 0x1AA7}, {0x1AB0, 0x1ABD},
    {0x1B00, 0x1B4B}, {0x1B50, 0x1B59}, {0x1B6B, 0x1B73}, {0x1B80, 0x1BF3}, {0x1C00, 0x1C37},
    {0x1C40, 0x1C49}, {0x1C4D, 0x1C7D}, {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CF6}, {0x1CF8, 0x1CF9},
    {0x1D00, 0x1DF5}, {0x1DFC, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D},
    {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC},
    {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC},
    {0x200C, 0x200D}, {0x203F, 0x2040}, {0x2054, 0x2054}, {0x2071, 0x2071}, {0x207F, 0x207F},
    {0x2090, 0x209C}, {0x20D0, 0x20DC}, {0x20E1, 0x20E1}, {0x20E5, 0x20F0}, {0x2102, 0x2102},
    {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124},
    {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F},
    {0x2145, 0x2149}, {0x214E, 0x214E}, {0x2160, 0x2188}, {0x2C00, 0x2C2E}, {0x2C30, 0x2C5E},
    {0x2C60, 0x2CE4}, {0x2CEB, 0x2CF3}, {0x2D00, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D7F, 0x2D96}, {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE},
    {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6},
    {0x2DD8, 0x2DDE}, {0x2DE0, 0x2DFF}, {0x3005, 0x3007}, {0x3021, 0x302F}, {0x3031, 0x3035},
    {0x3038, 0x303C}, {0x3041, 0x3096}, {0x3099, 0x309A}, {0x309D, 0x309F}, {0x30A1, 0x30FA},
    {0x30FC, 0x30FF}, {0x3105, 0x312D}, {0x3131, 0x318E}, {0x31A0, 0x31BA}, {0x31F0, 0x31FF},
    {0x3400, 0x4DB5}, {0x4E00, 0x9FCC}, {0xA000, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C},
    {0xA610, 0xA62B}, {0xA640, 0xA66F}, {0xA674, 0xA67D}, {0xA67F, 0xA69D}, {0xA69F, 0xA6F1},
    {0xA717, 0xA71F}, {0xA722, 0xA788}, {0xA78B, 0xA78E}, {0xA790, 0xA7AD}, {0xA7B0, 0xA7B1},
    {0xA7F7, 0xA827}, {0xA840, 0xA873}, {0xA880, 0xA8C4}, {0xA8D0, 0xA8D9}, {0xA8E0, 0xA8F7},
    {0xA8FB, 0xA8FB}, {0xA900, 0xA92D}, {0xA930, 0xA953}, {0xA960, 0xA97C}, {0xA980, 0xA9C0},
    {0xA9CF, 0xA9D9}, {0xA9E0, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEF}, {0xAAF2, 0xAAF6},
    {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E},
    {0xAB30, 0xAB5A}, {0xAB5C, 0xAB5F}, {0xAB64, 0xAB65}, {0xABC0, 0xABEA}, {0xABEC, 0xABED},
    {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB28}, {0xFB2A, 0xFB36},
    {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1},
    {0xFBD3, 0xFD3D}, {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2D}, {0xFE33, 0xFE34}, {0xFE4D, 0xFE4F}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF10, 0xFF19}, {0xFF21, 0xFF3A}, {0xFF3F, 0xFF3F}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE},
    {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC},
};

bool inTable(std::span<const charRange> table, int c) {
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](int v, const charRange& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last;
}

// A unit past the end of the text is -1, which is no character of any kind.
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isOctal(int c) { return c >= '0' && c <= '7'; }
bool isHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(int c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isASCIILetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSpace(int c) {
  switch (c) {
    case 0x20:
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
bool isLineTerminator(int c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

// A backslash counts: it may start a \u escape inside a name.
bool isNameStart(int c) {
  return c == '$' || c == '_' || isASCIILetter(c) || c == '\\' ||
         (c >= 0x80 && inTable(kIdStart, c));
}
bool isNamePart(int c) {
  return c == '$' || c == '_' || isASCIILetter(c) || isDigit(c) || c == '\\' ||
         (c >= 0x80 && inTable(kIdPart, c));
}

std::string toUTF8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    base::AppendRune(out, r);
  }
  return out;
}

// ---- Names ----

constexpr std::array<std::string_view, 42> kKeywords = {
    "break",      "case",      "catch",    "class", "const",      "continue", "debugger",
    "default",    "delete",    "do",       "else",  "enum",       "export",   "extends",
    "finally",    "for",       "function", "if",    "implements", "import",   "in",
    "instanceof", "interface", "let",      "new",   "package",    "private",  "protected",
    "public",     "return",    "static",   "super", "switch",     "this",     "throw",
    "try",        "typeof",    "var",      "void",  "while",      "with",     "yield"};

bool isKeyword(std::string_view name) {
  return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end();
}

// The names an expression may read: the record it is drawn for (datum),
// the event and the scene item, the constants, and the signals every view
// defines.
constexpr std::array<std::string_view, 19> kKnownNames = {
    "datum", "event",  "item",    "NaN",      "E",         "LN2",       "LN10",
    "LOG2E", "LOG10E", "PI",      "SQRT1_2",  "SQRT2",     "MIN_VALUE", "MAX_VALUE",
    "width", "height", "padding", "autosize", "background"};

// Object keys the library refuses: the functions of every object, and
// "then".
constexpr std::array<std::string_view, 13> kIllegalKeys = {"constructor",
                                                           "__defineGetter__",
                                                           "__defineSetter__",
                                                           "hasOwnProperty",
                                                           "__lookupGetter__",
                                                           "__lookupSetter__",
                                                           "isPrototypeOf",
                                                           "propertyIsEnumerable",
                                                           "toString",
                                                           "valueOf",
                                                           "toLocaleString",
                                                           "__proto__",
                                                           "then"};

// What a function of the library takes, as far as compiling a call
// depends on it.
enum class Args : uint8_t {
  kAny,
  kOne,           // at least one argument
  kTwo,           // at least two
  kThree,         // exactly three
  kLength,        // one argument, not a number of digits only (see node)
  kLiteralFirst,  // a literal first argument: the name of a data set
  kDataSet,       // reads a data set or selection of the compiled chart by name
};

struct function {
  std::string_view name;
  Args args;
};

// Every function the library compiles a call of, in byte order of the
// names.
constexpr function kFunctions[] = {
    {"_bandwidth", Args::kOne},
    {"_range", Args::kOne},
    {"_scale", Args::kTwo},
    {"abs", Args::kAny},
    {"acos", Args::kAny},
    {"asin", Args::kAny},
    {"atan", Args::kAny},
    {"atan2", Args::kAny},
    {"atob", Args::kAny},
    {"bandspace", Args::kAny},
    {"bandwidth", Args::kOne},
    {"btoa", Args::kAny},
    {"ceil", Args::kAny},
    {"clamp", Args::kThree},
    {"clampRange", Args::kAny},
    {"containerSize", Args::kAny},
    {"contrast", Args::kAny},
    {"copy", Args::kOne},
    {"cos", Args::kAny},
    {"cumulativeLogNormal", Args::kAny},
    {"cumulativeNormal", Args::kAny},
    {"cumulativeUniform", Args::kAny},
    {"data", Args::kLiteralFirst},
    {"date", Args::kOne},
    {"datetime", Args::kAny},
    {"day", Args::kOne},
    {"dayAbbrevFormat", Args::kAny},
    {"dayFormat", Args::kAny},
    {"dayofyear", Args::kAny},
    {"debug", Args::kAny},
    {"densityLogNormal", Args::kAny},
    {"densityNormal", Args::kAny},
    {"densityUniform", Args::kAny},
    {"domain", Args::kOne},
    {"easeBack", Args::kAny},
    {"easeBackIn", Args::kAny},
    {"easeBackInOut", Args::kAny},
    {"easeBackOut", Args::kAny},
    {"easeBounce", Args::kAny},
    {"easeBounceIn", Args::kAny},
    {"easeBounceInOut", Args::kAny},
    {"easeBounceOut", Args::kAny},
    {"easeCircle", Args::kAny},
    {"easeCircleIn", Args::kAny},
    {"easeCircleInOut", Args::kAny},
    {"easeCircleOut", Args::kAny},
    {"easeCubic", Args::kAny},
    {"easeCubicIn", Args::kAny},
    {"easeCubicInOut", Args::kAny},
    {"easeCubicOut", Args::kAny},
    {"easeElastic", Args::kAny},
    {"easeElasticIn", Args::kAny},
    {"easeElasticInOut", Args::kAny},
    {"easeElasticOut", Args::kAny},
    {"easeExp", Args::kAny},
    {"easeExpIn", Args::kAny},
    {"easeExpInOut", Args::kAny},
    {"easeExpOut", Args::kAny},
    {"easeLinear", Args::kAny},
    {"easePoly", Args::kAny},
    {"easePolyIn", Args::kAny},
    {"easePolyInOut", Args::kAny},
    {"easePolyOut", Args::kAny},
    {"easeQuad", Args::kAny},
    {"easeQuadIn", Args::kAny},
    {"easeQuadInOut", Args::kAny},
    {"easeQuadOut", Args::kAny},
    {"easeSin", Args::kAny},
    {"easeSinIn", Args::kAny},
    {"easeSinInOut", Args::kAny},
    {"easeSinOut", Args::kAny},
    {"encode", Args::kAny},
    {"encodeURIComponent", Args::kAny},
    {"exp", Args::kAny},
    {"extent", Args::kAny},
    {"floor", Args::kAny},
    {"flush", Args::kAny},
    {"format", Args::kAny},
    {"geoArea", Args::kOne},
    {"geoBounds", Args::kOne},
    {"geoCentroid", Args::kOne},
    {"geoScale", Args::kOne},
    {"geoShape", Args::kOne},
    {"geoTranslate", Args::kOne},
    {"gradient", Args::kOne},
    {"group", Args::kAny},
    {"hcl", Args::kAny},
    {"hours", Args::kOne},
    {"hsl", Args::kAny},
    {"hypot", Args::kAny},
    {"if", Args::kThree},
    {"inScope", Args::kAny},
    {"indata", Args::kDataSet},
    {"indexof", Args::kAny},
    {"info", Args::kAny},
    {"inrange", Args::kAny},
    {"interpolateLinear", Args::kAny},
    {"intersect", Args::kAny},
    {"intersectLasso", Args::kAny},
    {"invert", Args::kOne},
    {"isArray", Args::kAny},
    {"isBoolean", Args::kAny},
    {"isDate", Args::kAny},
    {"isDefined", Args::kAny},
    {"isFinite", Args::kAny},
    {"isNaN", Args::kAny},
    {"isNumber", Args::kAny},
    {"isObject", Args::kAny},
    {"isRegExp", Args::kAny},
    {"isString", Args::kAny},
    {"isTuple", Args::kAny},
    {"isValid", Args::kAny},
    {"isoweek", Args::kAny},
    {"item", Args::kAny},
    {"join", Args::kAny},
    {"lab", Args::kAny},
    {"lassoAppend", Args::kAny},
    {"lassoPath", Args::kAny},
    {"lastindexof", Args::kAny},
    {"length", Args::kLength},
    {"lerp", Args::kAny},
    {"log", Args::kAny},
    {"lower", Args::kOne},
    {"luminance", Args::kAny},
    {"max", Args::kAny},
    {"merge", Args::kAny},
    {"milliseconds", Args::kOne},
    {"min", Args::kAny},
    {"minutes", Args::kOne},
    {"modify", Args::kAny},
    {"month", Args::kOne},
    {"monthAbbrevFormat", Args::kAny},
    {"monthFormat", Args::kAny},
    {"now", Args::kAny},
    {"pad", Args::kAny},
    {"panLinear", Args::kAny},
    {"panLog", Args::kAny},
    {"panPow", Args::kAny},
    {"panSymlog", Args::kAny},
    {"parseFloat", Args::kAny},
    {"parseInt", Args::kAny},
    {"pathShape", Args::kAny},
    {"peek", Args::kAny},
    {"pinchAngle", Args::kAny},
    {"pinchDistance", Args::kAny},
    {"pluck", Args::kAny},
    {"pow", Args::kAny},
    {"quantileLogNormal", Args::kAny},
    {"quantileNormal", Args::kAny},
    {"quantileUniform", Args::kAny},
    {"quarter", Args::kAny},
    {"random", Args::kAny},
    {"range", Args::kOne},
    {"regexp", Args::kAny},
    {"replace", Args::kAny},
    {"reverse", Args::kAny},
    {"rgb", Args::kAny},
    {"round", Args::kAny},
    {"sampleLogNormal", Args::kAny},
    {"sampleNormal", Args::kAny},
    {"sampleUniform", Args::kAny},
    {"scale", Args::kOne},
    {"screen", Args::kAny},
    {"seconds", Args::kOne},
    {"sequence", Args::kAny},
    {"setdata", Args::kAny},
    {"sin", Args::kAny},
    {"slice", Args::kAny},
    {"sort", Args::kAny},
    {"span", Args::kAny},
    {"split", Args::kOne},
    {"sqrt", Args::kAny},
    {"substring", Args::kOne},
    {"tan", Args::kAny},
    {"test", Args::kOne},
    {"time", Args::kOne},
    {"timeFormat", Args::kAny},
    {"timeOffset", Args::kAny},
    {"timeParse", Args::kAny},
    {"timeSequence", Args::kAny},
    {"timeUnitSpecifier", Args::kAny},
    {"timezoneoffset", Args::kOne},
    {"toBoolean", Args::kAny},
    {"toDate", Args::kAny},
    {"toNumber", Args::kAny},
    {"toString", Args::kAny},
    {"treeAncestors", Args::kLiteralFirst},
    {"treePath", Args::kLiteralFirst},
    {"trim", Args::kOne},
    {"truncate", Args::kAny},
    {"upper", Args::kOne},
    {"utc", Args::kAny},
    {"utcFormat", Args::kAny},
    {"utcOffset", Args::kAny},
    {"utcParse", Args::kAny},
    {"utcSequence", Args::kAny},
    {"utcdate", Args::kOne},
    {"utcday", Args::kOne},
    {"utcdayofyear", Args::kAny},
    {"utchours", Args::kOne},
    {"utcisoweek", Args::kAny},
    {"utcmilliseconds", Args::kOne},
    {"utcminutes", Args::kOne},
    {"utcmonth", Args::kOne},
    {"utcquarter", Args::kAny},
    {"utcseconds", Args::kOne},
    {"utcweek", Args::kAny},
    {"utcyear", Args::kOne},
    {"view", Args::kAny},
    {"vlSelectionIdTest", Args::kDataSet},
    {"vlSelectionResolve", Args::kDataSet},
    {"vlSelectionTest", Args::kDataSet},
    {"vlSelectionTuples", Args::kAny},
    {"warn", Args::kAny},
    {"week", Args::kAny},
    {"windowSize", Args::kAny},
    {"x", Args::kAny},
    {"xy", Args::kAny},
    {"y", Args::kAny},
    {"year", Args::kOne},
    {"zoomLinear", Args::kAny},
    {"zoomLog", Args::kAny},
    {"zoomPow", Args::kAny},
    {"zoomSymlog", Args::kAny},
};
static_assert(std::is_sorted(std::begin(kFunctions), std::end(kFunctions),
                             [](const function& a, const function& b) { return a.name < b.name; }));

const function* functionNamed(std::string_view name) {
  auto it = std::lower_bound(std::begin(kFunctions), std::end(kFunctions), name,
                             [](const function& f, std::string_view n) { return f.name < n; });
  return it != std::end(kFunctions) && it->name == name ? &*it : nullptr;
}

// A number as the library names an object key by it.
std::string numberKey(double v) {
  if (std::isinf(v)) return "Infinity";
  return base::FormatJSONFloat(v == 0 ? 0.0 : v);
}

// ---- Regular expressions ----
//
// The grammar of a pattern without the u flag, with the browser's
// leniencies (a lone "{", "}" or "]" is a character, an unknown escape
// stands for its letter), as the library checks a pattern when it reads one.

struct unitFault {
  size_t at = 0;  // unit of the text
  std::string reason;
};

class patternReader {
 public:
  patternReader(std::u16string_view p, size_t base) : p_(p), base_(base) {}

  std::optional<unitFault> Check() {
    named_ = hasNamedGroups();
    if (!disjunction()) return fault_;
    if (i_ < p_.size()) {
      fail(i_, "unmatched \")\"");
      return fault_;
    }
    for (const auto& [name, at] : references_) {
      if (!names_.contains(name)) {
        fail(at, "\\k names the group " + base::Quote(toUTF8(name)) + ", which the pattern lacks");
        return fault_;
      }
    }
    return std::nullopt;
  }

 private:
  int at(size_t i) const { return i < p_.size() ? p_[i] : -1; }

  bool fail(size_t i, std::string reason) {
    if (!fault_) fault_ = unitFault{base_ + i, "invalid regular expression: " + std::move(reason)};
    return false;
  }

  // Whether a named group opens anywhere: that makes \k a reference.
  bool hasNamedGroups() const {
    bool inClass = false;
    for (size_t i = 0; i < p_.size(); ++i) {
      const char16_t c = p_[i];
      if (c == '\\') {
        ++i;
      } else if (inClass) {
        inClass = c != ']';
      } else if (c == '[') {
        inClass = true;
      } else if (c == '(' && at(i + 1) == '?' && at(i + 2) == '<' && at(i + 3) != '=' &&
                 at(i + 3) != '!') {
        return true;
      }
    }
    return false;
  }

  bool disjunction() {
    for (;;) {
      while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
        if (!term()) return false;
      }
      if (i_ >= p_.size() || p_[i_] != '|') return true;
      ++i_;
    }
  }

  // {n}, {n,} or {n,m} at i: its end and bounds, which saturate as the
  // browser's do.
  struct braces {
    size_t end;
    uint32_t min, max;
  };
  std::optional<braces> bracesAt(size_t i) const {
    constexpr uint32_t kInfinity = std::numeric_limits<int32_t>::max();
    auto digits = [&](size_t& j, uint32_t& v) {
      const size_t from = j;
      v = 0;
      for (; isDigit(at(j)); ++j) {
        v = v >= kInfinity / 10 + 1 ? kInfinity
                                    : std::min<uint32_t>(kInfinity, v * 10 + (p_[j] - '0'));
      }
      return j > from;
    };
    if (at(i) != '{') return std::nullopt;
    size_t j = i + 1;
    braces b{};
    if (!digits(j, b.min)) return std::nullopt;
    b.max = b.min;
    if (at(j) == ',') {
      ++j;
      if (!digits(j, b.max)) b.max = kInfinity;
    }
    if (at(j) != '}') return std::nullopt;
    b.end = j + 1;
    return b;
  }

  bool term() {
    const size_t start = i_;
    bool quantifiable = true;
    switch (p_[i_]) {
      case '^':
      case '$':
        ++i_;
        quantifiable = false;
        break;
      case '\\':
        if (at(i_ + 1) == 'b' || at(i_ + 1) == 'B') {
          i_ += 2;
          quantifiable = false;
        } else if (!atomEscape()) {
          return false;
        }
        break;
      case '(':
        if (!group(quantifiable)) return false;
        break;
      case '[':
        if (!characterClass()) return false;
        break;
      case '*':
      case '+':
      case '?':
        return fail(start, "nothing to repeat");
      case '{':
        if (bracesAt(i_)) return fail(start, "nothing to repeat");
        ++i_;
        break;
      default:
        ++i_;
        break;
    }
    if (!quantifiable) return true;
    const size_t q = i_;
    if (at(q) == '*' || at(q) == '+' || at(q) == '?') {
      ++i_;
    } else if (auto b = bracesAt(q)) {
      if (b->min > b->max) return fail(q, "the numbers of {} are out of order");
      i_ = b->end;
    } else {
      return true;
    }
    if (at(i_) == '?') ++i_;
    return true;
  }

  bool group(bool& quantifiable) {
    const size_t start = i_;
    if (++depth_ > kMaxExpressionDepth) return fail(start, "groups nest too deep");
    ++i_;
    if (at(i_) == '?') {
      const int kind = at(i_ + 1);
      if (kind == ':' || kind == '=' || kind == '!') {
        i_ += 2;
      } else if (kind == '<' && (at(i_ + 2) == '=' || at(i_ + 2) == '!')) {
        i_ += 3;
        quantifiable = false;  // a lookbehind
      } else if (kind == '<') {
        i_ += 2;
        std::u16string name;
        if (!groupName(name)) return fail(start, "invalid group name");
        if (!names_.insert(name).second) {
          return fail(start, "the group name " + base::Quote(toUTF8(name)) + " is given twice");
        }
      } else {
        return fail(start, "invalid group");
      }
    }
    if (!disjunction()) return false;
    if (at(i_) != ')') return fail(start, "the group is not closed");
    ++i_;
    --depth_;
    return true;
  }

  // A name up to and with its ">": letters of names, "$" and "_", and \u
  // escapes of them.
  bool groupName(std::u16string& name) {
    for (;;) {
      int c = at(i_);
      if (c == '>') {
        ++i_;
        return !name.empty();
      }
      if (c == '\\') {
        if (at(i_ + 1) != 'u') return false;
        i_ += 2;
        char32_t v = 0;
        if (at(i_) == '{') {
          size_t j = i_ + 1;
          for (; isHex(at(j)); ++j) v = std::min<char32_t>(0x110000, v * 16 + hexValue(p_[j]));
          if (j == i_ + 1 || at(j) != '}' || v > 0xFFFF) return false;
          i_ = j + 1;
        } else {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (!isHex(at(i_))) return false;
            v = v * 16 + hexValue(p_[i_]);
          }
        }
        c = static_cast<int>(v);
      } else {
        ++i_;
      }
      if (c == '\\' || !(name.empty() ? isNameStart(c) : isNamePart(c))) return false;
      name.push_back(static_cast<char16_t>(c));
    }
  }

  bool atomEscape() {
    const size_t start = i_;
    const int c = at(i_ + 1);
    if (c < 0) return fail(start, "\\ at the end of the pattern");
    if (c == 'k' && named_) {
      i_ += 2;
      std::u16string name;
      if (at(i_) != '<') return fail(start, "\\k must name a group as \\k<name>");
      ++i_;
      if (!groupName(name)) return fail(start, "\\k must name a group as \\k<name>");
      references_.emplace_back(std::move(name), start);
      return true;
    }
    if (c == 'c' && !isASCIILetter(at(i_ + 2))) {
      ++i_;  // the backslash stands for itself
      return true;
    }
    i_ += 2;
    return true;
  }

  // One member of a class: a character (its unit) or a class escape (-1).
  bool classAtom(int& value) {
    const size_t start = i_;
    const int c = at(i_);
    if (c != '\\') {
      value = c;
      ++i_;
      return true;
    }
    const int d = at(i_ + 1);
    i_ += 2;
    switch (d) {
      case 'b':
        value = 8;
        return true;
      case 'f':
        value = 12;
        return true;
      case 'n':
        value = 10;
        return true;
      case 'r':
        value = 13;
        return true;
      case 't':
        value = 9;
        return true;
      case 'v':
        value = 11;
        return true;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        value = -1;
        return true;
      case 'c':
        if (isASCIILetter(at(i_)) || isDigit(at(i_)) || at(i_) == '_') {
          value = p_[i_++] % 32;
        } else {
          value = '\\';
          --i_;  // the "c" is a member of its own
        }
        return true;
      case 'x':
        if (isHex(at(i_)) && isHex(at(i_ + 1))) {
          value = hexValue(p_[i_]) * 16 + hexValue(p_[i_ + 1]);
          i_ += 2;
        } else {
          value = 'x';
        }
        return true;
      case 'u':
        if (isHex(at(i_)) && isHex(at(i_ + 1)) && isHex(at(i_ + 2)) && isHex(at(i_ + 3))) {
          value = 0;
          for (int k = 0; k < 4; ++k) value = value * 16 + hexValue(p_[i_++]);
        } else {
          value = 'u';
        }
        return true;
      case 'k':
        if (named_) return fail(start, "\\k stands for nothing in a class");
        value = 'k';
        return true;
      default:
        if (isOctal(d)) {
          value = d - '0';
          const int more = d <= '3' ? 2 : 1;
          for (int k = 0; k < more && isOctal(at(i_)); ++k) value = value * 8 + (p_[i_++] - '0');
        } else {
          value = d;
        }
        return true;
    }
  }

  bool characterClass() {
    const size_t start = i_;
    ++i_;
    if (at(i_) == '^') ++i_;
    while (at(i_) != ']') {
      if (at(i_) < 0) return fail(start, "the class is not closed");
      const size_t from = i_;
      int low = 0;
      if (!classAtom(low)) return false;
      if (at(i_) == '-' && at(i_ + 1) != ']' && at(i_ + 1) >= 0) {
        ++i_;
        int high = 0;
        if (!classAtom(high)) return false;
        if (low >= 0 && high >= 0 && low > high)
          return fail(from, "a range of the class is out of order");
      }
    }
    ++i_;
    return true;
  }

  std::u16string_view p_;
  size_t base_;
  size_t i_ = 0;
  size_t depth_ = 0;
  bool named_ = false;
  std::set<std::u16string> names_;
  std::vector<std::pair<std::u16string, size_t>> references_;
  std::optional<unitFault> fault_;
};

// ---- Tokens ----

enum class tok : uint8_t { kEnd, kBoolean, kName, kKeyword, kNull, kNumber, kPunct, kString };

struct token {
  tok type = tok::kEnd;
  size_t start = 0, end = 0;
  std::u16string value;  // a name, the value of a string, a punctuator
  double number = 0;
  bool integer = false;  // a number written as decimal digits only
};

// ---- Expressions ----

// What a subexpression is, as far as the checks of a call need it: a
// literal, a bare name (read or called, as its place decides), or any
// other expression.
enum class nodeKind : uint8_t { kLiteral, kName, kOther };

struct node {
  nodeKind kind = nodeKind::kOther;
  std::u16string name;
  size_t start = 0;
  // A literal number of digits only. The library writes a literal as it
  // stands, without brackets, so that a member of it (1.x, also for
  // length(1)) would end the number: no valid code.
  bool integer = false;
};

constexpr std::string_view kIntegerMember =
    "the library writes a member of a whole number as 1.name, which is no valid code; write "
    "the number as 1.0";

class reader {
 public:
  reader(std::u16string_view src, ExpressionPlace place) : src_(src), place_(place) {}

  // The first fault of the grammar, else the first of the names.
  std::optional<unitFault> Check() {
    if (lex(look_) && expression()) {
      if (look_.type != tok::kEnd) unexpected("after the expression");
    }
    if (grammar_) return grammar_;
    return names_;
  }

 private:
  int at(size_t i) const { return i < src_.size() ? src_[i] : -1; }

  bool fail(size_t at, std::string reason) {
    if (!grammar_) grammar_ = unitFault{at, std::move(reason)};
    return false;
  }
  void refuse(size_t at, std::string reason) {
    if (!names_) names_ = unitFault{at, std::move(reason)};
  }

  // -- The scanner: one token from pos_ on.

  bool lex(token& t) {
    while (pos_ < src_.size() && (isSpace(src_[pos_]) || isLineTerminator(src_[pos_]))) ++pos_;
    t = token{};
    t.start = t.end = pos_;
    if (pos_ >= src_.size()) return true;
    const int c = src_[pos_];
    bool ok = false;
    if (isNameStart(c)) {
      ok = lexName(t);
    } else if (c == '\'' || c == '"') {
      ok = lexString(t);
    } else if (isDigit(c) || (c == '.' && isDigit(at(pos_ + 1)))) {
      ok = lexNumber(t);
    } else {
      ok = lexPunct(t);
    }
    t.end = pos_;
    return ok;
  }

  // Four hex digits of a \u escape, or two of \x; -1 when they are not.
  int hexDigits(int count) {
    int v = 0;
    for (int k = 0; k < count; ++k) {
      if (!isHex(at(pos_))) return -1;
      v = v * 16 + hexValue(src_[pos_++]);
    }
    return v;
  }

  bool lexName(token& t) {
    std::u16string name;
    while (pos_ < src_.size() &&
           (name.empty() ? isNameStart(src_[pos_]) : isNamePart(src_[pos_]))) {
      if (src_[pos_] != '\\') {
        name.push_back(src_[pos_++]);
        continue;
      }
      const size_t escape = pos_;
      if (at(pos_ + 1) != 'u') return fail(escape, "a backslash in a name must start a \\u escape");
      pos_ += 2;
      const int v = hexDigits(4);
      if (v < 0) return fail(escape, "a \\u escape needs four hex digits");
      if (v == '\\' || !(name.empty() ? isNameStart(v) : isNamePart(v))) {
        return fail(escape, "the \\u escape stands for no letter of a name");
      }
      name.push_back(static_cast<char16_t>(v));
    }
    const std::string text = toUTF8(name);
    t.type = name.size() == 1                    ? tok::kName
             : isKeyword(text)                   ? tok::kKeyword
             : text == "null"                    ? tok::kNull
             : text == "true" || text == "false" ? tok::kBoolean
                                                 : tok::kName;
    t.value = std::move(name);
    return true;
  }

  bool lexPunct(token& t) {
    const size_t i = pos_;
    const int a = src_[i];
    const int b = at(i + 1);
    auto emit = [&](size_t length) {
      t.type = tok::kPunct;
      t.value.assign(src_.substr(i, length));
      pos_ = i + length;
      return true;
    };
    switch (a) {
      case '.':
      case '(':
      case ')':
      case ';':
      case ',':
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case '?':
      case '~':
        return emit(1);
      default:
        break;
    }
    if (b == '=') {
      switch (a) {
        case '+':
        case '-':
        case '/':
        case '<':
        case '>':
        case '^':
        case '|':
        case '%':
        case '&':
        case '*':
          return emit(2);
        case '!':
        case '=':
          return emit(at(i + 2) == '=' ? 3 : 2);
        default:
          break;
      }
    }
    const std::u16string_view rest = src_.substr(i);
    if (rest.starts_with(u">>>=")) return emit(4);
    if (rest.starts_with(u">>>") || rest.starts_with(u"<<=") || rest.starts_with(u">>="))
      return emit(3);
    if ((b == a && std::u16string_view(u"+-<>&|").find(static_cast<char16_t>(a)) !=
                       std::u16string_view::npos) ||
        (a == '=' && b == '>')) {
      return emit(2);
    }
    if (a == '/' && b == '/') return fail(i, "a comment is not part of an expression");
    if (std::u16string_view(u"<>=!+-*%&|^/").find(static_cast<char16_t>(a)) !=
        std::u16string_view::npos) {
      return emit(1);
    }
    const bool pair = a >= 0xD800 && a <= 0xDBFF && b >= 0xDC00 && b <= 0xDFFF;
    return fail(i, "unexpected character " + base::Quote(toUTF8(src_.substr(i, pair ? 2 : 1))));
  }

  bool lexNumber(token& t) {
    const size_t start = pos_;
    t.type = tok::kNumber;
    std::string text;
    if (src_[pos_] != '.') {
      const int first = src_[pos_++];
      text.push_back(static_cast<char>(first));
      if (first == '0' && (at(pos_) == 'x' || at(pos_) == 'X')) {
        ++pos_;
        const size_t digits = pos_;
        double v = 0;
        for (; isHex(at(pos_)); ++pos_) v = v * 16 + hexValue(src_[pos_]);
        if (pos_ == digits) return fail(start, "a hex number needs digits after 0x");
        if (isNameStart(at(pos_))) return fail(pos_, "a number may not run into a name");
        t.number = v;
        return true;
      }
      if (first == '0' && isDigit(at(pos_))) {
        return fail(
            start,
            "a number may not start with 0 followed by a digit (octal numbers are not allowed)");
      }
      for (; isDigit(at(pos_)); ++pos_) text.push_back(static_cast<char>(src_[pos_]));
      t.integer = at(pos_) != '.' && at(pos_) != 'e' && at(pos_) != 'E';
    }
    if (at(pos_) == '.') {
      ++pos_;
      if (isDigit(at(pos_))) text.push_back('.');
      for (; isDigit(at(pos_)); ++pos_) text.push_back(static_cast<char>(src_[pos_]));
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      text.push_back('e');
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') text.push_back(static_cast<char>(src_[pos_++]));
      if (!isDigit(at(pos_))) return fail(start, "the exponent of a number needs digits");
      for (; isDigit(at(pos_)); ++pos_) text.push_back(static_cast<char>(src_[pos_]));
    }
    if (isNameStart(at(pos_))) return fail(pos_, "a number may not run into a name");
    auto v = base::ParseFloat(text);
    t.number = v ? *v : std::numeric_limits<double>::infinity();
    return true;
  }

  bool lexString(token& t) {
    const size_t start = pos_;
    const char16_t quote = src_[pos_++];
    t.type = tok::kString;
    for (;;) {
      if (pos_ >= src_.size()) return fail(start, "the string is not closed");
      const char16_t c = src_[pos_++];
      if (c == quote) return true;
      if (isLineTerminator(c)) return fail(start, "the string is not closed on its line");
      if (c != '\\') {
        t.value.push_back(c);
        continue;
      }
      const size_t escape = pos_ - 1;
      if (pos_ >= src_.size()) return fail(start, "the string is not closed");
      const char16_t d = src_[pos_++];
      if (isLineTerminator(d)) {
        if (d == '\r' && at(pos_) == '\n') ++pos_;
        continue;
      }
      switch (d) {
        case 'u':
        case 'x': {
          char32_t v = 0;
          if (at(pos_) == '{') {
            // The library reads \x{...} too, and writes it into code where
            // it is no valid escape.
            if (d == 'x') return fail(escape, "invalid escape in the string");
            ++pos_;
            if (at(pos_) == '}') return fail(escape, "invalid escape in the string");
            int last = -1;
            while (pos_ < src_.size()) {
              last = src_[pos_++];
              if (!isHex(last)) break;
              v = std::min<char32_t>(0x110000, v * 16 + hexValue(last));
            }
            if (v > 0x10FFFF || last != '}') return fail(escape, "invalid escape in the string");
          } else {
            const int h = hexDigits(d == 'u' ? 4 : 2);
            if (h < 0) return fail(escape, "invalid escape in the string");
            v = static_cast<char32_t>(h);
          }
          if (v > 0xFFFF) {
            t.value.push_back(static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10)));
            t.value.push_back(static_cast<char16_t>(0xDC00 + ((v - 0x10000) & 0x3FF)));
          } else {
            t.value.push_back(static_cast<char16_t>(v));
          }
          break;
        }
        case 'n':
          t.value.push_back('\n');
          break;
        case 'r':
          t.value.push_back('\r');
          break;
        case 't':
          t.value.push_back('\t');
          break;
        case 'b':
          t.value.push_back('\b');
          break;
        case 'f':
          t.value.push_back('\f');
          break;
        case 'v':
          t.value.push_back('\v');
          break;
        default:
          if (isOctal(d) && (d != '0' || isOctal(at(pos_)))) {
            return fail(escape, "octal escapes are not allowed in strings");
          }
          t.value.push_back(d == '0' ? u'\0' : d);
          break;
      }
    }
  }

  // A regular expression literal from the slash at start on, read again
  // where the grammar expects a value.
  bool lexRegExp(size_t start) {
    pos_ = start + 1;
    bool inClass = false;
    for (;;) {
      if (pos_ >= src_.size()) return fail(start, "the regular expression is not closed");
      const char16_t c = src_[pos_++];
      if (isLineTerminator(c))
        return fail(start, "the regular expression is not closed on its line");
      if (c == '\\') {
        if (pos_ >= src_.size() || isLineTerminator(src_[pos_])) {
          return fail(start, "the regular expression is not closed");
        }
        ++pos_;
      } else if (inClass) {
        inClass = c != ']';
      } else if (c == '/') {
        break;
      } else if (c == '[') {
        inClass = true;
      }
    }
    const std::u16string_view pattern = src_.substr(start + 1, pos_ - start - 2);
    std::u16string flags;
    while (pos_ < src_.size() && isNamePart(src_[pos_])) {
      const char16_t f = src_[pos_];
      if (std::u16string_view(u"gimy").find(f) == std::u16string_view::npos) {
        if (f == 'u') return fail(pos_, "the u flag of a regular expression is not supported here");
        return fail(pos_, "invalid flag " + base::Quote(toUTF8(src_.substr(pos_, 1))) +
                              " of the regular expression (flags are g, i, m and y)");
      }
      if (flags.find(f) != std::u16string::npos) {
        return fail(pos_,
                    "the flag " + base::Quote(toUTF8(src_.substr(pos_, 1))) + " is given twice");
      }
      flags.push_back(f);
      ++pos_;
    }
    if (auto bad = patternReader(pattern, start + 1).Check()) return fail(bad->at, bad->reason);
    return true;
  }

  // -- The grammar.

  bool isPunct(std::u16string_view v) const {
    return look_.type == tok::kPunct && look_.value == v;
  }
  bool advance() { return lex(look_); }
  bool expect(std::u16string_view v) {
    if (!isPunct(v)) return unexpected("where " + base::Quote(toUTF8(v)) + " belongs");
    return advance();
  }

  bool unexpected(std::string_view where) {
    std::string what;
    switch (look_.type) {
      case tok::kEnd:
        return fail(look_.start, "the expression ends too early");
      case tok::kNumber:
        what = "number";
        break;
      case tok::kString:
        what = "string";
        break;
      case tok::kName:
        what = "name " + base::Quote(toUTF8(look_.value));
        break;
      case tok::kKeyword:
        what = "reserved word " + base::Quote(toUTF8(look_.value));
        break;
      default:
        what = base::Quote(toUTF8(look_.value));
        break;
    }
    std::string reason = "unexpected " + what + " " + std::string(where);
    if (isPunct(u"=")) reason += " (there is no assignment; compare with ==)";
    return fail(look_.start, std::move(reason));
  }

  // One level deeper; false past the limit.
  bool deeper(size_t at) {
    if (++depth_ <= kMaxExpressionDepth) return true;
    return fail(
        at, "the expression nests deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
  }

  // A value read where it stands: a bare name must be one the expression
  // may read.
  void use(const node& n) {
    if (n.kind != nodeKind::kName) return;
    const std::string name = toUTF8(n.name);
    if (name == "_") {
      refuse(n.start, "the name _ is reserved");
    } else if (std::find(kKnownNames.begin(), kKnownNames.end(), name) == kKnownNames.end() &&
               !(place_ == ExpressionPlace::kHeader && name == "parent")) {
      refuse(n.start,
             "unknown name " + base::Quote(name) + " (a label reads datum.label and datum.value)");
    }
  }

  // The whole expression (no comma may join two), its node kept as it is.
  bool expression(node& out) {
    if (!conditional(out)) return false;
    if (isPunct(u",")) return fail(look_.start, "a comma may not join expressions");
    return true;
  }
  bool expression() {
    node n;
    if (!expression(n)) return false;
    use(n);
    return true;
  }

  bool conditional(node& out) {
    if (!binary(out)) return false;
    if (!isPunct(u"?")) return true;
    const size_t at = look_.start;
    if (!deeper(at)) return false;
    use(out);
    out = node{};
    node branch;
    if (!advance() || !conditional(branch)) return false;
    use(branch);
    if (!expect(u":") || !conditional(branch)) return false;
    use(branch);
    --depth_;
    return true;
  }

  bool isBinaryOperator() const {
    static constexpr std::u16string_view kOperators[] = {
        u"||", u"&&",         u"|",  u"^",  u"&",  u"==",  u"!=", u"===", u"!==", u"<", u">", u"<=",
        u">=", u"instanceof", u"in", u"<<", u">>", u">>>", u"+",  u"-",   u"*",   u"/", u"%"};
    if (look_.type != tok::kPunct && look_.type != tok::kKeyword) return false;
    return std::find(std::begin(kOperators), std::end(kOperators), look_.value) !=
           std::end(kOperators);
  }

  bool binary(node& out) {
    if (!unary(out)) return false;
    if (!isBinaryOperator()) return true;
    use(out);
    out = node{};
    while (isBinaryOperator()) {
      node right;
      if (!advance() || !unary(right)) return false;
      use(right);
    }
    return true;
  }

  bool unary(node& out) {
    if (look_.type != tok::kPunct && look_.type != tok::kKeyword) return postfix(out);
    if (isPunct(u"++") || isPunct(u"--")) {
      return fail(look_.start, "++ and -- are not part of the language");
    }
    if (isPunct(u"+") || isPunct(u"-") || isPunct(u"~") || isPunct(u"!")) {
      if (!deeper(look_.start) || !advance()) return false;
      node operand;
      if (!unary(operand)) return false;
      use(operand);
      out = node{};
      --depth_;
      return true;
    }
    if (look_.type == tok::kKeyword &&
        (look_.value == u"delete" || look_.value == u"void" || look_.value == u"typeof")) {
      return fail(look_.start, base::Quote(toUTF8(look_.value)) + " is not part of the language");
    }
    return postfix(out);
  }

  bool postfix(node& out) {
    if (!primary(out)) return false;
    for (;;) {
      if (isPunct(u".")) {
        use(out);
        if (out.integer) refuse(out.start, std::string(kIntegerMember));
        if (!advance()) return false;
        if (look_.type != tok::kName && look_.type != tok::kKeyword &&
            look_.type != tok::kBoolean && look_.type != tok::kNull) {
          return unexpected("after \".\"");
        }
        if (!advance()) return false;
        out = node{};
      } else if (isPunct(u"(")) {
        const node callee = std::move(out);
        out = node{};
        if (!call(callee)) return false;
      } else if (isPunct(u"[")) {
        use(out);
        out = node{};
        if (!deeper(look_.start) || !advance()) return false;
        if (!expression() || !expect(u"]")) return false;
        --depth_;
      } else {
        break;
      }
    }
    if (isPunct(u"++") || isPunct(u"--")) {
      return fail(look_.start, "++ and -- are not part of the language");
    }
    return true;
  }

  bool call(const node& callee) {
    const size_t open = look_.start;
    if (!deeper(open) || !advance()) return false;
    size_t count = 0;
    node first;
    if (!isPunct(u")")) {
      for (;;) {
        node arg;
        if (!conditional(arg)) return false;
        if (count == 0) first = arg;
        use(arg);
        ++count;
        if (isPunct(u")")) break;
        if (!expect(u",")) return false;
      }
    }
    if (!expect(u")")) return false;
    --depth_;
    checkCall(callee, count, first);
    return true;
  }

  void checkCall(const node& callee, size_t count, const node& first) {
    if (callee.kind != nodeKind::kName) {
      refuse(callee.start, "only a function of the chart library may be called, by its name");
      return;
    }
    const std::string name = toUTF8(callee.name);
    const function* f = functionNamed(name);
    const std::string q = base::Quote(name);
    if (f == nullptr) {
      refuse(callee.start, "unknown function " + q);
      return;
    }
    switch (f->args) {
      case Args::kAny:
        break;
      case Args::kOne:
        if (count < 1) refuse(callee.start, q + " needs an argument");
        break;
      case Args::kTwo:
        if (count < 2) refuse(callee.start, q + " needs two arguments");
        break;
      case Args::kThree:
        if (count != 3) refuse(callee.start, q + " takes exactly three arguments");
        break;
      case Args::kLength:
        if (count < 1) refuse(callee.start, q + " needs an argument");
        if (count >= 1 && first.integer) refuse(callee.start, std::string(kIntegerMember));
        break;
      case Args::kLiteralFirst:
        if (first.kind != nodeKind::kLiteral || count < 1)
          refuse(callee.start, q + " needs the name of a data set as a literal first argument");
        break;
      case Args::kDataSet:
        refuse(callee.start, q + " reads a data set or selection of the compiled chart by a name "
                                 "that a spec cannot know");
        break;
    }
  }

  bool primary(node& out) {
    out = node{};
    out.start = look_.start;
    if (isPunct(u"(")) {
      if (!deeper(look_.start) || !advance()) return false;
      if (!expression(out) || !expect(u")")) return false;  // the node passes through the brackets
      --depth_;
      return true;
    }
    if (isPunct(u"[")) return array();
    if (isPunct(u"{")) return object();
    // The library reads the word "if", even written as a string, as the
    // name of its function if().
    if (look_.type == tok::kName ||
        ((look_.type == tok::kKeyword || look_.type == tok::kString) && look_.value == u"if")) {
      out.kind = nodeKind::kName;
      out.name = look_.value;
      return advance();
    }
    switch (look_.type) {
      case tok::kString:
      case tok::kNumber:
      case tok::kBoolean:
      case tok::kNull:
        out.kind = nodeKind::kLiteral;
        out.integer = look_.integer;
        return advance();
      case tok::kKeyword:
        return fail(look_.start, "the reserved word " + base::Quote(toUTF8(look_.value)) +
                                     " is not part of the language");
      default:
        break;
    }
    if (isPunct(u"/") || isPunct(u"/=")) {
      if (!lexRegExp(look_.start)) return false;
      out.kind = nodeKind::kLiteral;
      return advance();
    }
    return unexpected("where a value belongs");
  }

  bool array() {
    if (!deeper(look_.start) || !advance()) return false;
    while (!isPunct(u"]")) {
      // The library reads a hole and then fails on it.
      if (isPunct(u",")) return fail(look_.start, "an array may not leave out an element");
      node element;
      if (!conditional(element)) return false;
      use(element);
      if (!isPunct(u"]") && !expect(u",")) return false;
    }
    --depth_;
    return advance();
  }

  bool object() {
    if (!deeper(look_.start) || !advance()) return false;
    std::unordered_set<std::u16string> keys;
    while (!isPunct(u"}")) {
      const size_t at = look_.start;
      std::u16string key;
      if (look_.type == tok::kEnd || look_.type == tok::kPunct)
        return unexpected("where a key belongs");
      if (look_.type == tok::kNumber) {
        const std::string text = numberKey(look_.number);
        key.assign(text.begin(), text.end());
      } else {
        key = look_.value;
      }
      if (!advance() || !expect(u":")) return false;
      node value;
      if (!conditional(value)) return false;
      use(value);
      const std::string name = toUTF8(key);
      if (!keys.insert(key).second)
        return fail(at, "the key " + base::Quote(name) + " is given twice");
      if (std::find(kIllegalKeys.begin(), kIllegalKeys.end(), name) != kIllegalKeys.end()) {
        refuse(at, "the key " + base::Quote(name) + " is not allowed in an object");
      }
      if (!isPunct(u"}") && !expect(u",")) return false;
    }
    --depth_;
    return advance();
  }

  std::u16string_view src_;
  ExpressionPlace place_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  token look_;
  std::optional<unitFault> grammar_, names_;
};

}  // namespace

std::optional<ExpressionFault> CheckExpression(std::string_view text, ExpressionPlace place) {
  std::u16string units;
  std::vector<size_t> charOf;  // the character of each unit
  units.reserve(text.size());
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    i += static_cast<size_t>(d.size);
    if (d.rune >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((d.rune - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((d.rune - 0x10000) & 0x3FF)));
      charOf.push_back(chars);
    } else {
      units.push_back(static_cast<char16_t>(d.rune));
    }
    charOf.push_back(chars);
  }
  charOf.push_back(chars);
  auto fault = reader(units, place).Check();
  if (!fault) return std::nullopt;
  return ExpressionFault{charOf[std::min(fault->at, units.size())], std::move(fault->reason)};
}

}  // namespace orvinta::plan::internal
