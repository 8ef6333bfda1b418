// The capture source on Apple platforms: the audio that ScreenCaptureKit
// captures together with the first display, configured for 16 kHz mono (the
// framework's float32 samples are handed over as delivered). Built only on
// Apple platforms, with ARC (-fobjc-arc); needs macOS 14 and the
// screen-recording permission, whose refusal shows as a start failure.
#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <cstring>
#include <string>

#include "capturesource.h"

namespace {

std::string describe(NSError* error) {
  if (!error) return "unknown error";
  const char* text = [[error description] UTF8String];
  return text ? std::string(text) : std::string("unknown error");
}

}  // namespace

API_AVAILABLE(macos(14.0))
@interface SoundSiphon : NSObject <SCStreamOutput, SCStreamDelegate>
@property(nonatomic, strong, nullable) SCStream* stream;
- (instancetype)initWithSink:(soundsiphon::CaptureSink*)sink;
// Runs the start sequence on the calling thread (never the main thread) and
// returns once capture runs. Throws NoCaptureTarget or StartFailure.
- (void)startCapture;
@end

@implementation SoundSiphon {
  soundsiphon::CaptureSink* _sink;
  dispatch_queue_t _sampleQueue;
}

- (instancetype)initWithSink:(soundsiphon::CaptureSink*)sink {
  self = [super init];
  if (self) {
    _stream = nil;
    _sink = sink;
    // One buffer at a time, in delivery order: a serial queue, so writes can
    // never interleave even if the framework delivered concurrently.
    dispatch_queue_attr_t attr =
        dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0);
    _sampleQueue = dispatch_queue_create("soundsiphon.samples", attr);
  }
  return self;
}

- (void)startCapture {
  // 1. The shareable content: desktop windows included, not only on-screen ones.
  __block SCShareableContent* content = nil;
  __block NSError* failure = nil;
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  [SCShareableContent getShareableContentExcludingDesktopWindows:NO
                                             onScreenWindowsOnly:NO
                                               completionHandler:^(SCShareableContent* c, NSError* e) {
                                                 content = c;
                                                 failure = e;
                                                 dispatch_semaphore_signal(done);
                                               }];
  dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  if (failure) throw soundsiphon::StartFailure(describe(failure));

  // 2. The first display.
  SCDisplay* display = content.displays.firstObject;
  if (!display) throw soundsiphon::NoCaptureTarget();

  // 3. Exactly three properties; everything else keeps the framework's default.
  SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
  [config setCapturesAudio:YES];
  [config setSampleRate:16000];
  [config setChannelCount:1];

  // 4. The whole display, no application excluded, no window excepted.
  SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display
                                                excludingApplications:@[]
                                                     exceptingWindows:@[]];

  // 5. The stream, with this object as its delegate.
  self.stream = [[SCStream alloc] initWithFilter:filter configuration:config delegate:self];

  // 6. This object receives the audio output.
  NSError* addError = nil;
  if (![self.stream addStreamOutput:self
                               type:SCStreamOutputTypeAudio
                 sampleHandlerQueue:_sampleQueue
                              error:&addError]) {
    throw soundsiphon::StartFailure(describe(addError));
  }

  // 7. Start and wait for the answer.
  __block NSError* startError = nil;
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  [self.stream startCaptureWithCompletionHandler:^(NSError* e) {
    startError = e;
    dispatch_semaphore_signal(started);
  }];
  dispatch_semaphore_wait(started, DISPATCH_TIME_FOREVER);
  if (startError) throw soundsiphon::StartFailure(describe(startError));
}

// SCStreamOutput: called on the serial sample queue for every sample buffer.
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  (void)stream;
  if (type != SCStreamOutputTypeAudio) return;
  AudioBufferList list;  // room for exactly one buffer
  memset(&list, 0, sizeof list);
  CMBlockBufferRef block = NULL;
  OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      sampleBuffer, NULL, &list, sizeof list, NULL, NULL, 0, &block);
  if (status != noErr) return;  // this buffer is dropped; capture goes on
  for (UInt32 i = 0; i < list.mNumberBuffers; ++i) {
    const AudioBuffer& buffer = list.mBuffers[i];
    if (buffer.mData == NULL || buffer.mDataByteSize == 0) continue;
    _sink->on_samples(buffer.mData, buffer.mDataByteSize);
  }
  if (block) CFRelease(block);
}

// SCStreamDelegate: the only delegate callback implemented.
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  _sink->on_error(describe(error));
}

@end

namespace soundsiphon {
namespace {

class ScreenCaptureSource : public CaptureSource {
 public:
  void start(CaptureSink& sink) override {
    if (@available(macOS 14.0, *)) {
      SoundSiphon* siphon = [[SoundSiphon alloc] initWithSink:&sink];
      siphon_ = siphon;
      [siphon startCapture];
    } else {
      throw StartFailure("ScreenCaptureKit audio capture needs macOS 14 or later");
    }
  }

  [[noreturn]] void run_main_loop() override {
    // A port keeps the run loop from returning at once for lack of sources.
    NSRunLoop* loop = [NSRunLoop mainRunLoop];
    [loop addPort:[NSMachPort port] forMode:NSDefaultRunLoopMode];
    for (;;) {
      @autoreleasepool {
        [loop run];
      }
    }
  }

 private:
  id siphon_ = nil;  // the one SoundSiphon, held for the life of the process
};

}  // namespace

std::unique_ptr<CaptureSource> make_capture_source() { return std::make_unique<ScreenCaptureSource>(); }

}  // namespace soundsiphon
