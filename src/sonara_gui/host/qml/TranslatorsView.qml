import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Translators: the built-in ones and the custom LLM translators on the left;
// the chosen one's details or form on the right with a test translation; the
// proxy the translators use below. Keys show only masked.
RowLayout {
    id: page
    objectName: "translatorsView"
    spacing: 12

    property var translators: []
    property var current: ({})          // the chosen entry; {} with editingNew for a new one
    property bool editingNew: false
    readonly property bool isCustom: editingNew || current.type === "custom"
    readonly property bool isDeepl: !editingNew && current.id === "deepl"
    property bool testing: false
    property string testText: ""
    property bool testOk: false
    // What the last save of the form did ("" until one succeeds); a refusal
    // is said in the notices bar, with its reason.
    property string saveStatus: ""
    // Set when the manager reported why a save failed, so the view does not
    // cover that reason with a vaguer one.
    property bool failureReported: false

    function displayName(entry) { return entry.label || entry.name || "" }

    function reload() {
        translators = TranslatorManager ? TranslatorManager.getTranslatorList() : []
        if (!editingNew && current.id !== undefined) {
            for (let i = 0; i < translators.length; ++i) {
                if (translators[i].id === current.id) { choose(i); return }
            }
            current = ({})
        }
    }

    function choose(index) {
        const entry = translators[index]
        if (!entry) return
        editingNew = false
        current = entry
        translatorList.currentIndex = index
        fillForm(entry)
    }

    function startNew() {
        editingNew = true
        current = ({})
        translatorList.currentIndex = -1
        fillForm(TranslatorManager ? TranslatorManager.getDefaultConfig() : {})
    }

    function fillForm(entry) {
        nameField.text = entry.name || ""
        providerBox.currentIndex = Math.max(0, providerBox.indexOfValue(entry.llm_provider || "openai"))
        modelField.text = entry.llm_model || ""
        baseField.text = entry.llm_base || ""
        keyField.text = entry.llm_key || ""
        appendBox.checked = entry.openai_append !== false
        deeplKeyField.text = entry.api_key || ""
        testText = ""
        saveStatus = ""
    }

    function saveCustom() {
        const name = nameField.text.trim()
        if (name.length === 0) { UserNotices.post("请输入翻译器名称"); return }
        const id = editingNew ? "" : current.id
        saveStatus = ""
        // The manager checks the name (a stored record keeps its own) and
        // says why a save is refused.
        failureReported = false
        if (!TranslatorManager.saveTranslator(id, name, providerBox.currentValue, modelField.text.trim(),
                                              baseField.text.trim(), keyField.text, appendBox.checked)) {
            if (!failureReported) UserNotices.post("保存翻译器失败: " + name)
            return
        }
        editingNew = false
        translators = TranslatorManager.getTranslatorList()
        for (let i = 0; i < translators.length; ++i) {
            if (translators[i].type === "custom" && translators[i].name === name) { choose(i); break }
        }
        saveStatus = "已保存翻译器「" + name + "」"
    }

    function removeCustom() {
        if (!TranslatorManager.deleteTranslator(current.id)) { UserNotices.post("删除翻译器失败"); return }
        current = ({})
        startNew()
    }

    function runTest() {
        testing = true
        testText = "正在测试…"
        testOk = false
        if (isCustom) {
            TranslatorManager.testTranslator("llm", providerBox.currentValue, modelField.text.trim(),
                                             baseField.text.trim(), keyField.text, appendBox.checked)
        } else {
            TranslatorManager.testTranslator(current.id, "", "", "", isDeepl ? deeplKeyField.text : "", true)
        }
    }

    function loadProxy() {
        const p = TranslatorManager ? TranslatorManager.getProxyConfig() : ({})
        proxyEnabled.checked = !!p.enabled
        proxyHost.text = p.host || ""
        proxyPort.text = p.port ? String(p.port) : ""
    }

    Component.onCompleted: { reload(); loadProxy(); if (translators.length > 0) choose(0) }

    Connections {
        target: TranslatorManager
        function onTranslatorListChanged() { page.reload() }
        function onSaveFailed(message) { page.failureReported = true; UserNotices.post(message) }
        function onTestTranslatorFinished(success, message) {
            page.testing = false
            page.testOk = success
            page.testText = message
        }
    }

    ColumnLayout {
        Layout.preferredWidth: 260
        Layout.fillHeight: true
        Label { text: "翻译器"; font.bold: true; font.pixelSize: 18 }
        ListView {
            id: translatorList
            objectName: "translatorList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            currentIndex: -1
            model: page.translators
            delegate: ItemDelegate {
                required property var modelData
                required property int index
                width: ListView.view.width
                text: (modelData.type === "custom" ? "[LLM] " : "") + page.displayName(modelData)
                highlighted: ListView.isCurrentItem
                onClicked: page.choose(index)
            }
        }
        Button { objectName: "translatorNew"; text: "新建 LLM 翻译器"; onClicked: page.startNew() }
    }

    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 10

            // A built-in translator: what it is, and the DeepL key.
            ColumnLayout {
                visible: !page.isCustom && page.current.id !== undefined
                Layout.fillWidth: true
                spacing: 6
                Label { text: page.displayName(page.current); font.bold: true; font.pixelSize: 16 }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: page.current.description || page.current.short_description || ""
                }
                RowLayout {
                    visible: page.isDeepl
                    Layout.fillWidth: true
                    Label { text: "DeepL API 密钥" }
                    TextField {
                        id: deeplKeyField
                        objectName: "deeplKey"
                        Layout.fillWidth: true
                        echoMode: TextInput.Password
                    }
                    Button {
                        objectName: "deeplKeySave"
                        text: "保存密钥"
                        onClicked: { if (TranslatorManager.saveDeeplApiKey(deeplKeyField.text)) page.testText = "密钥已保存" }
                    }
                }
                Label {
                    objectName: "deeplKeyError"
                    Layout.fillWidth: true
                    visible: page.isDeepl && text.length > 0
                    wrapMode: Text.Wrap
                    color: "#b00020"
                    text: page.current.api_key_error || ""
                }
            }

            // A custom LLM translator.
            GridLayout {
                visible: page.isCustom
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 12
                rowSpacing: 8

                Label {
                    Layout.columnSpan: 2
                    text: page.editingNew ? "新 LLM 翻译器" : "编辑 LLM 翻译器"
                    font.bold: true
                    font.pixelSize: 16
                }
                Label { text: "名称" }
                TextField { id: nameField; objectName: "translatorName"; Layout.fillWidth: true }
                Label { text: "服务商" }
                ComboBox {
                    id: providerBox
                    objectName: "translatorProvider"
                    Layout.fillWidth: true
                    model: TranslatorManager ? TranslatorManager.getLlmProviders() : []
                    textRole: "text"
                    valueRole: "value"
                }
                Label { text: "模型" }
                TextField { id: modelField; objectName: "translatorModel"; Layout.fillWidth: true; placeholderText: "gpt-4o-mini" }
                Label { text: "接口地址" }
                TextField { id: baseField; objectName: "translatorBase"; Layout.fillWidth: true; placeholderText: "https://api.openai.com/v1" }
                Label { text: "" }
                CheckBox { id: appendBox; objectName: "translatorAppend"; text: "自动补全 OpenAI 接口路径" }
                Label { text: "请求地址" }
                Label {
                    Layout.fillWidth: true
                    elide: Text.ElideMiddle
                    opacity: 0.7
                    text: TranslatorManager && baseField.text.length > 0
                          ? TranslatorManager.composeOpenaiUrl(baseField.text.trim(), appendBox.checked) : "-"
                }
                Label { text: "API 密钥" }
                TextField { id: keyField; objectName: "translatorKey"; Layout.fillWidth: true; echoMode: TextInput.Password }
                Label { text: "" }
                Label {
                    objectName: "translatorKeyHint"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    opacity: 0.7
                    text: "LLM 翻译器需要 API 密钥才能测试和使用；本地服务（如 Ollama）不校验密钥，可填写任意文字。"
                }
                // The key's trouble keeps its line while there is none: the
                // buttons below stay put when a save turns the new form into
                // a stored translator whose key cannot be read.
                Label { text: "" }
                Label {
                    id: keyError
                    objectName: "translatorKeyError"
                    Layout.fillWidth: true
                    Layout.minimumHeight: keyErrorLine.implicitHeight
                    wrapMode: Text.Wrap
                    // The height of one line of the sentence (Chinese and Latin), empty or not.
                    Label { id: keyErrorLine; visible: false; text: "字 Ag"; font: keyError.font }
                    color: "#b00020"
                    text: page.editingNew ? "" : (page.current.llm_key_error || "")
                }
                RowLayout {
                    Layout.columnSpan: 2
                    Button { objectName: "translatorSave"; text: "保存"; highlighted: true; onClicked: page.saveCustom() }
                    Button {
                        objectName: "translatorDelete"
                        text: "删除"
                        enabled: !page.editingNew && page.current.deletable === true
                        onClicked: deleteDialog.open()
                    }
                    Label {
                        objectName: "translatorSaveStatus"
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        text: page.saveStatus
                        color: "#1b7f3b"
                    }
                }
            }

            // The test translation of the form as it stands.
            RowLayout {
                visible: page.isCustom || page.current.id !== undefined
                Layout.fillWidth: true
                spacing: 8
                Button {
                    objectName: "translatorTest"
                    text: "测试翻译"
                    enabled: !page.testing
                    onClicked: page.runTest()
                }
                BusyIndicator { running: page.testing; visible: page.testing; implicitWidth: 24; implicitHeight: 24 }
                Label {
                    objectName: "translatorTestResult"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: page.testText
                    color: page.testing ? palette.text : (page.testOk ? "#1b7f3b" : "#b00020")
                }
            }

            MenuSeparator { Layout.fillWidth: true }

            // The proxy every translator and the update check use.
            Label { text: "网络代理"; font.bold: true; font.pixelSize: 16 }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                CheckBox { id: proxyEnabled; objectName: "proxyEnabled"; text: "启用 HTTP 代理" }
                TextField {
                    id: proxyHost
                    objectName: "proxyHost"
                    Layout.fillWidth: true
                    enabled: proxyEnabled.checked
                    placeholderText: "127.0.0.1"
                }
                // A text field, not a spin box: a port out of range is refused
                // with a message instead of being clamped.
                TextField {
                    id: proxyPort
                    objectName: "proxyPort"
                    enabled: proxyEnabled.checked
                    implicitWidth: 90
                    placeholderText: "端口"
                    inputMethodHints: Qt.ImhDigitsOnly
                }
                Button {
                    objectName: "proxySave"
                    text: "保存代理"
                    onClicked: {
                        const t = proxyPort.text.trim()
                        // Anything but digits reaches the check as an invalid port.
                        const port = t.length === 0 ? 0 : (/^[0-9]{1,9}$/.test(t) ? parseInt(t, 10) : -1)
                        const saved = TranslatorManager.saveProxyConfig(proxyEnabled.checked, proxyHost.text, port)
                        proxyStatus.text = saved ? "代理设置已保存" : ""
                        // A refused save keeps what was typed, beside the notice.
                        if (saved) page.loadProxy()
                    }
                }
            }
            Label {
                id: proxyStatus
                objectName: "proxyStatus"
                visible: text.length > 0
                opacity: 0.7
            }
            Item { Layout.fillHeight: true }
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "translatorDeleteDialog"
        title: "删除翻译器"
        text: "确定删除翻译器「" + (page.current.name || "") + "」吗？"
        onAccepted: page.removeCustom()
    }
}
