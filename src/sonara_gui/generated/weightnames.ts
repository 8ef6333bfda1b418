<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>ModelCatalog</name>
    <message>
        <source>Nvidia 发布的一款多语言转写模型, 支持英语及多种欧洲语言, 可自动检测语言, 不支持中文</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Openai 开源 Whisper 系列模型, 应用最广泛, 支持所有语言. small版本, 小巧快速</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Openai 开源 Whisper 系列模型, 支持所有语言. large-v3-turbo版本, 在较高精度下兼顾速度</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Openai 开源 Whisper 系列模型, 支持所有语言. large-v3版本, 精度最高, 体积较大</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Openai 开源 Whisper 系列模型, 支持所有语言. medium版本, 精度更高, 体积更大</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Parakeet TDT 0.6B V3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SenseVoice Small</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Silero VAD V4</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Silero VAD 语音活动检测模型</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Whisper Large V3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Whisper Large V3 Turbo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Whisper Medium</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Whisper Small</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>阿里开源的一款高精度多语言识别模型, 支持中,英,日,韩,粤语。</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
