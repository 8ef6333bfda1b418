import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Subtitle themes: the stored themes, the current one marked; a click makes a
// theme current.
ColumnLayout {
    id: themePage
    objectName: "themesView"
    spacing: 8

    property var themes: SubtitleThemeManager ? SubtitleThemeManager.getThemeList() : []
    property var current: SubtitleThemeManager ? SubtitleThemeManager.getCurrentTheme() : ({})

    Connections {
        target: SubtitleThemeManager
        function onThemeListChanged() { themePage.themes = SubtitleThemeManager.getThemeList() }
        function onCurrentThemeChanged(theme) { themePage.current = theme }
    }

    Label { text: "字幕主题"; font.bold: true; font.pixelSize: 18 }
    ListView {
        objectName: "themeList"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        model: themePage.themes
        delegate: ItemDelegate {
            required property var modelData
            width: ListView.view.width
            text: (modelData.name || modelData.id) + (modelData.id === themePage.current.id ? "  ✓" : "")
            onClicked: SubtitleThemeManager.setCurrentTheme(modelData.id)
        }
    }
}
