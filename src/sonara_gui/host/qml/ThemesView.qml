import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Subtitle themes: the stored themes with the current one marked, and an
// editor for the selected one (name, font, size, colours, transparencies)
// with a sample and, when asked, a live preview in the floating subtitle
// window. Saving goes through the theme manager, which keeps the ranges;
// what it or this view refuses reaches the notices bar.
ColumnLayout {
    id: themePage
    objectName: "themesView"
    spacing: 8

    readonly property bool available: typeof SubtitleThemeManager !== "undefined" && SubtitleThemeManager !== null
    property var themes: available ? SubtitleThemeManager.getThemeList() : []
    property var current: available ? SubtitleThemeManager.getCurrentTheme() : ({})
    property var fonts: available ? SubtitleThemeManager.getSystemFonts() : []
    // Whether the editor's font is installed, and the font that draws the
    // subtitle text with it (a stand-in when it is missing).
    readonly property var fontState: available ? SubtitleThemeManager.fontStatus(fontBox.editText.trim())
                                               : ({ installed: true, shown: fontBox.editText.trim() })
    // The theme in the editor ("" while a new one is written).
    property string editingId: ""
    property string message: ""
    readonly property var colourPattern: /^#([0-9A-Fa-f]{3}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$/

    function post(text) {
        if (typeof UserNotices !== "undefined" && UserNotices) UserNotices.post(text)
    }

    function themeById(id) {
        for (let i = 0; i < themes.length; ++i)
            if (themes[i].id === id) return themes[i]
        return null
    }

    // Fills the editor from a stored theme (or the defaults for a new one).
    function edit(theme) {
        const t = theme || {}
        editingId = theme ? theme.id : ""
        nameField.text = theme ? (t.name || "") : ""
        fontBox.editText = t.font_family || "Microsoft YaHei"
        fontSize.value = t.font_size !== undefined ? t.font_size : 24
        fontColour.text = t.font_color || "#FFFFFF"
        fontOpacity.value = t.font_opacity !== undefined ? t.font_opacity : 0
        backgroundColour.text = t.background_color || "#404040"
        backgroundOpacity.value = t.background_opacity !== undefined ? t.background_opacity : 10
        message = ""
        previewIfOn()
    }

    function draft() {
        return {
            name: nameField.text.trim(),
            font_family: fontBox.editText.trim(),
            font_size: fontSize.value,
            font_color: fontColour.text.trim(),
            font_opacity: fontOpacity.value,
            background_color: backgroundColour.text.trim(),
            background_opacity: backgroundOpacity.value
        }
    }

    // What this view refuses before asking the store; "" when the draft is usable.
    function draftProblem(d) {
        if (d.name.length === 0) return "请输入主题名称"
        if (d.font_family.length === 0) return "请选择字体"
        if (!colourPattern.test(d.font_color)) return "文字颜色无法识别: " + d.font_color + " (应为 #RRGGBB)"
        if (!colourPattern.test(d.background_color)) return "背景颜色无法识别: " + d.background_color + " (应为 #RRGGBB)"
        return ""
    }

    function save(asNew) {
        const d = draft()
        const problem = draftProblem(d)
        if (problem.length > 0) { post(problem); return }
        if (asNew || editingId.length === 0) {
            const id = SubtitleThemeManager.createTheme(d)
            if (id.length === 0) { message = ""; return }   // the store's reason is in the notices
            editingId = id
            message = "已创建主题: " + d.name
        } else {
            if (!SubtitleThemeManager.updateTheme(editingId, d)) { message = ""; return }
            message = "已保存主题: " + d.name
        }
    }

    function removeEditing() {
        const t = themeById(editingId)
        if (!t) return
        if (!SubtitleThemeManager.deleteTheme(editingId)) {
            post(themes.length <= 1 ? "删除主题失败: 至少保留一个主题" : "删除主题失败: " + (t.name || t.id))
            return
        }
        edit(themeById(current.id) || themes[0] || null)
        message = "已删除主题: " + (t.name || t.id)
    }

    function previewIfOn() {
        if (available && livePreview.checked) SubtitleThemeManager.previewTheme(draft())
    }

    Component.onCompleted: edit(themeById(current.id) || themes[0] || null)

    Connections {
        target: themePage.available ? SubtitleThemeManager : null
        function onThemeListChanged() { themePage.themes = SubtitleThemeManager.getThemeList() }
        function onCurrentThemeChanged(theme) { themePage.current = theme }
    }

    Label { text: "字幕主题"; font.bold: true; font.pixelSize: 18 }

    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 12

        ColumnLayout {
            Layout.preferredWidth: 260
            Layout.maximumWidth: 260
            Layout.fillWidth: false
            Layout.fillHeight: true
            spacing: 6
            ListView {
                id: themeList
                objectName: "themeList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: themePage.themes
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "themeItem"
                    width: ListView.view.width
                    highlighted: modelData.id === themePage.editingId
                    text: (modelData.name || modelData.id) + (modelData.id === themePage.current.id ? "  ✓ 当前" : "")
                    onClicked: themePage.edit(modelData)
                }
            }
            RowLayout {
                spacing: 6
                Button {
                    objectName: "themeNewButton"
                    text: "新建"
                    enabled: themePage.available
                    onClicked: themePage.edit(null)
                }
                Button {
                    objectName: "themeUseButton"
                    text: "设为当前"
                    enabled: themePage.available && themePage.editingId.length > 0
                             && themePage.editingId !== themePage.current.id
                    onClicked: SubtitleThemeManager.setCurrentTheme(themePage.editingId)
                }
                Button {
                    objectName: "themeDeleteButton"
                    text: "删除"
                    enabled: themePage.available && themePage.editingId.length > 0 && themePage.themes.length > 1
                    onClicked: deleteDialog.open()
                }
            }
        }

        ScrollView {
            id: editorScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: editorScroll.availableWidth
                spacing: 8

                GridLayout {
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 6
                    Layout.fillWidth: true
                    enabled: themePage.available

                    Label { text: "名称" }
                    TextField {
                        id: nameField
                        objectName: "themeName"
                        Layout.fillWidth: true
                        placeholderText: "主题名称"
                    }
                    Label { text: "字体" }
                    ComboBox {
                        id: fontBox
                        objectName: "themeFont"
                        Layout.fillWidth: true
                        editable: true
                        model: themePage.fonts
                        onEditTextChanged: themePage.previewIfOn()
                    }
                    Item { implicitWidth: 1 }
                    // Says when the font is missing here and which font draws
                    // the text instead. Its line is kept when empty, so the
                    // controls below never move.
                    Label {
                        id: fontNote
                        objectName: "themeFontNote"
                        Layout.fillWidth: true
                        Layout.preferredHeight: noteLine.implicitHeight
                        elide: Text.ElideRight
                        color: "#9a5b00"
                        text: themePage.fontState.installed ? ""
                              : "未安装字体“" + fontBox.editText.trim() + "”，字幕以“"
                                + themePage.fontState.shown + "”显示"
                        // The height of one line of the note, empty or not.
                        Label { id: noteLine; visible: false; text: "字"; font: fontNote.font }
                    }
                    Label { text: "字号" }
                    // Wider than the allowed 10–100: a size typed outside
                    // it is kept and refused with a notice on saving, not
                    // silently cut to the nearest end.
                    SpinBox {
                        id: fontSize
                        objectName: "themeFontSize"
                        from: 1
                        to: 9999
                        stepSize: 2
                        editable: true
                        // The number as typed, without a thousands separator.
                        textFromValue: function(value) { return String(value) }
                        valueFromText: function(text) { return parseInt(text, 10) }
                        onValueChanged: themePage.previewIfOn()
                    }
                    Label { text: "文字颜色" }
                    RowLayout {
                        TextField {
                            id: fontColour
                            objectName: "themeFontColor"
                            Layout.preferredWidth: 120
                            onTextChanged: themePage.previewIfOn()
                        }
                        Rectangle {
                            width: 24; height: 24; border.color: "#808080"
                            color: themePage.colourPattern.test(fontColour.text) ? fontColour.text : "transparent"
                        }
                    }
                    Label { text: "文字透明度 (%)" }
                    SpinBox {
                        id: fontOpacity
                        objectName: "themeFontOpacity"
                        from: 0
                        to: 100
                        stepSize: 10
                        editable: true
                        onValueChanged: themePage.previewIfOn()
                    }
                    Label { text: "背景颜色" }
                    RowLayout {
                        TextField {
                            id: backgroundColour
                            objectName: "themeBackgroundColor"
                            Layout.preferredWidth: 120
                            onTextChanged: themePage.previewIfOn()
                        }
                        Rectangle {
                            width: 24; height: 24; border.color: "#808080"
                            color: themePage.colourPattern.test(backgroundColour.text) ? backgroundColour.text : "transparent"
                        }
                    }
                    Label { text: "背景透明度 (%)" }
                    SpinBox {
                        id: backgroundOpacity
                        objectName: "themeBackgroundOpacity"
                        from: 0
                        to: 100
                        stepSize: 10
                        editable: true
                        onValueChanged: themePage.previewIfOn()
                    }
                }

                // A sample of the draft; transparencies as the subtitle window
                // applies them. A fixed height that holds one line at the
                // largest size: the controls below stay put, and a sample
                // that wraps to more lines scrolls inside.
                // One unwrapped line of the sample at the largest size, never shown.
                Text {
                    id: largestSample
                    visible: false
                    text: sampleText.text
                    font.family: themePage.fontState.shown
                    font.pointSize: 100
                }
                Rectangle {
                    objectName: "themeSample"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.ceil(largestSample.implicitHeight) + 16
                    color: "#e0e0e0"
                    clip: true
                    Rectangle {
                        anchors.fill: parent
                        color: themePage.colourPattern.test(backgroundColour.text) ? backgroundColour.text : "#404040"
                        opacity: 1 - backgroundOpacity.value / 100
                    }
                    Flickable {
                        id: sampleScroll
                        objectName: "themeSampleScroll"
                        anchors.fill: parent
                        anchors.margins: 8
                        contentWidth: width
                        contentHeight: Math.max(height, sampleText.implicitHeight)
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        // A sample that wraps past the visible line says so: its
                        // scroll bar stays up while there is more to see.
                        readonly property bool overflows: contentHeight > height + 0.5
                        ScrollBar.vertical: ScrollBar {
                            objectName: "themeSampleScrollBar"
                            policy: sampleScroll.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                        }
                        Text {
                            id: sampleText
                            objectName: "themeSampleText"
                            width: sampleScroll.width
                            height: sampleScroll.contentHeight
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.Wrap
                            text: "字幕示例 Subtitle sample"
                            font.family: themePage.fontState.shown
                            // A size outside the range is refused on saving; the
                            // sample keeps to the range meanwhile (the box holds 0
                            // until it is complete).
                            font.pointSize: Math.max(fontSize.from, Math.min(fontSize.value, 100))
                            color: themePage.colourPattern.test(fontColour.text) ? fontColour.text : "#FFFFFF"
                            opacity: 1 - fontOpacity.value / 100
                        }
                    }
                    Label {
                        objectName: "themeSampleMore"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 4
                        anchors.rightMargin: 20
                        visible: sampleScroll.overflows && !sampleScroll.atYEnd
                        text: "示例未显示完整，滚动查看其余部分 ▾"
                        color: "#202020"
                        padding: 3
                        background: Rectangle { color: "#f0f0f0"; opacity: 0.9; radius: 3 }
                    }
                }

                CheckBox {
                    id: livePreview
                    objectName: "themeLivePreview"
                    text: "在字幕小窗中实时预览"
                    enabled: themePage.available
                    onToggled: {
                        if (checked) themePage.previewIfOn()
                        else SubtitleThemeManager.previewTheme({})
                    }
                }

                RowLayout {
                    spacing: 8
                    Button {
                        objectName: "themeSaveButton"
                        text: themePage.editingId.length > 0 ? "保存" : "创建"
                        enabled: themePage.available
                        onClicked: themePage.save(false)
                    }
                    Button {
                        objectName: "themeSaveAsButton"
                        text: "另存为新主题"
                        enabled: themePage.available && themePage.editingId.length > 0
                        onClicked: themePage.save(true)
                    }
                    Button {
                        objectName: "themeRevertButton"
                        text: "还原"
                        enabled: themePage.available
                        onClicked: themePage.edit(themePage.themeById(themePage.editingId))
                    }
                }

                Label {
                    objectName: "themeMessage"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: themePage.message
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "themeDeleteDialog"
        title: "删除主题"
        text: "确定删除主题“" + ((themePage.themeById(themePage.editingId) || {}).name || "") + "”吗？"
        onAccepted: themePage.removeEditing()
    }
}
