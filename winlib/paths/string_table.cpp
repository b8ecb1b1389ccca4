/*
 * Holds the installer's fixed UI texts in a constant table searched by exact name.
 * GetStringTableText returns one row's text, and ExpandStringVariables passes three of the rows to
 * kq::expand_variables as variables. Every text lives in static storage, so the views handed out
 * never dangle.
 */
#include "paths/string_table.h"

#include <array>
#include <utility>

#include "paths/expand.h"

namespace {

// Both views point at string literals, so a row never owns or frees memory.
struct string_row {
    std::u16string_view name;
    std::u16string_view text;
};

// The declared count must equal the rows given. More rows fail to compile, and fewer would leave
// trailing rows whose name and text are both empty.
constexpr std::array<string_row, 32> string_table = {{
    {u"${STR_YES}", u"是"},
    {u"${STR_NO}", u"否"},
    {u"${STR_CLOSE}", u"关闭"},
    {u"${STR_FINISH}", u"完成"},
    {u"${STR_CANCEL}", u"放弃"},
    {u"${STR_TRY}", u"试一试"},
    {u"${STR_NAME}", u"Marvane7"},
    {u"${STR_CAPTION}", u"Marvane7"},
    {u"${STR_COMPLETEDTEXT}", u"完成"},
    {u"${STR_ABORT_MSG}",
     u"安装程序未完成安装。如果您现在退出，您的程序将不能安装。\r\n\r\n"
     u"您可以以后再运行安装程序完成安装。\r\n\r\n退出安装程序吗？"},
    {u"${STR_LICENCE_1}", u"Marvane7安装向导-临时"},
    {u"${STR_LICENCE_2}", u"欢迎使用Marvane7-临时"},
    {u"${STR_LICENCE_3}", u"在安装软件前，请仔细阅读下面的软件许可协议和青少年上网安全指引。"},
    {u"${STR_LICENCE_4}", u"Marvane用户使用协议"},
    {u"${STR_LICENCE_5}", u"您接受前面的\"许可协议\"中的所有条款吗？"},
    {u"${STR_SEC_KQDESKTOP}", u"添加桌面快捷方式"},
    {u"${STR_SEC_KQQUICKLAUNCH}", u"添加快速启动快捷方式"},
    {u"${STR_SEC_MULTIBROWSER}", u"添加多浏览器支持"},
    {u"${STR_SEC_START}", u"开机启动Marvane7"},
    {u"${STR_ORVANTMINES}", u"VelmoraCustom"},
    {u"${STR_STARTUP_ORVANTMINES}", u"启动VelmoraCustom"},
    {u"${STR_UNINSTALL_ORVANTMINES}", u"卸载VelmoraCustom"},
    {u"${STR_UPDATEMSG}", u"更新信息"},
    {u"${STR_MARVANE_SOFTWARE}", u"Marvane软件"},
    {u"${STR_MARVANE_COMPANY}", u"Marvane网络技术有限公司"},
    {u"${STR_MARVANE_SPECIAL_URL}", u"Marvane专用链"},
    {u"${STR_RIGHTMENU_DOWNLOAD}", u"使用Marvane下载"},
    {u"${STR_RIGHTMENU_DOWNLOADALL}", u"使用Marvane下载全部链接"},
    {u"${STR_RIGHTMENU_DOWNLOAD_OFFLINE}", u"使用Marvane离线下载"},
    {u"${STR_RIGHTMENU_A_DOWNLOAD}", u"&使用&Marvane下载"},
    {u"${STR_RIGHTMENU_A_DOWNLOADALL}", u"&使用&Marvane下载全部链接"},
    {u"${STR_RIGHTMENU_A_DOWNLOAD_OFFLINE}", u"&使用&Marvane离线下载"},
}};

// A linear, case-sensitive scan. When a name appears twice the first row wins, and no match gives
// an empty view.
std::u16string_view text_of(std::u16string_view name) {
    for (const string_row &row : string_table) {
        if (row.name == name) {
            return row.text;
        }
    }
    return {};
}

}  // namespace

// An unknown name and a row with empty text both leave text empty, and the result is 0 either way.
int GetStringTableText(std::u16string_view name, std::u16string &text) {
    text = text_of(name);
    return 0;
}

int ExpandStringVariables(std::u16string &text) {
    constexpr std::u16string_view names[] = {u"${STR_ORVANTMINES}", u"${STR_STARTUP_ORVANTMINES}",
                                             u"${STR_UNINSTALL_ORVANTMINES}"};
    // names and variables share one length through std::size, so adding a name grows both arrays.
    kq::text_variable variables[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
        variables[i] = {names[i], text_of(names[i])};
    }
    text = kq::expand_variables(text, variables);
    return 0;
}
