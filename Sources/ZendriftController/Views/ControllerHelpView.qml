import QtQuick
import QtQuick.Controls
import Zendrift.Design

// The help text: a title and five sections, every paragraph selectable and copyable, wrapping at
// any width and scrolling vertically.
Item {
    id: help

    property string title: qsTr("Orvo 助手帮助")
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property var sections: [
        [qsTr("第一次连接"), qsTr("在主窗口打开“设备与连接”，按引导检查 Mac 的连接条件并显示配对码。在 iPad 的 Orvo 中点“＋”扫码、确认配对，再选择这台 Mac 连接。需要账户认证时，使用这台 Mac 的登录账户和密码；若该账户未设置登录密码，可在 iPad 上选择“此账户没有密码”，系统仍会验证该账户。")],
        [qsTr("选择使用方式"), qsTr("“Mac 模式”在 iPad 上显示 Mac 画面；“iPad 模式”回到 iPad App，并通过通用控制使用 Mac 的键盘和指针。从 Mac 模式切回时，iPadOS 会自动锁屏，这是正常现象：在 iPad 本机解锁后，把 Mac 指针推出屏幕边缘、移向 iPad 所在的一侧（可在“系统设置 > 显示器”的排列中查看），指针就会出现在 iPad 上。Mac 屏幕看不到时，可在 iPad 的 Orvo 首页点“只用 Mac 键盘和触控板”，或按 ⌃⌥⌘P 直接进入 iPad 模式（不经随航，结果以提示音表示）。以助手显示的核验结果和实际操作为准。")],
        [qsTr("连接遇到问题"), qsTr("先按页面显示的具体原因处理。检查设备已解锁、Wi-Fi 与蓝牙开启，并在附近；屏幕共享及其他权限可在“设备与连接”中核对。iPad 相机扫码时，请先停止对 iPad 屏幕的远程查看。")],
        [qsTr("恢复与停止"), qsTr("“恢复 Mac 画面”用于尝试找回 Mac 画面；“停止恢复”结束当前恢复尝试。“释放 iPad”结束当前连接并暂停自动恢复，之后可由你重新发起连接。使用前请留意当前提示，避免打断正在进行的操作。")],
        [qsTr("更新与问题反馈"), qsTr("在应用菜单中选择“检查更新…”查看可用版本。需要排查问题时，可从主窗口“导出诊断”，保留出现问题时的提示和操作经过。")]
    ]


    implicitWidth: 580
    implicitHeight: 600

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn

        Column {
            width: scroller.availableWidth
            padding: 28
            spacing: 24

            SelectableText {
                objectName: "help-title"
                width: parent.width - 56
                text: help.title
                font: OrvoTextStyles.font(OrvoTextStyles.LargeTitle, Font.Bold, OrvoEnvironment.textSize)
                Accessible.role: Accessible.Heading
            }
            Repeater {
                objectName: "help-sections"
                model: help.sections
                Column {
                    required property var modelData
                    width: parent.width - 56
                    spacing: 8
                    SelectableText {
                        width: parent.width
                        text: modelData[0]
                        font: OrvoTextStyles.font(OrvoTextStyles.Headline, 0, OrvoEnvironment.textSize)
                        Accessible.role: Accessible.Heading
                    }
                    SelectableText {
                        objectName: "help-paragraph"
                        width: parent.width
                        text: modelData[1]
                        font: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Normal, OrvoEnvironment.textSize)
                    }
                }
            }
        }
    }

    // Read-only, plain, wrapping text that can be selected with the pointer and copied.
    component SelectableText: TextEdit {
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        color: OrvoSoftPalette.ink(help.scheme)
        selectionColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.blue, 0.35)
    }
}
