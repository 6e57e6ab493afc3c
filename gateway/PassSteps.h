// Where each step of a main-loop pass ends. Only the benchmark's timing build of the gateway
// (KVT_PASS_TIMING) records these marks; in the shipped program they compile to nothing.
#pragma once

namespace gateway {

enum PassStep {
  PASS_BEGIN,
  PASS_BOX_ADDRESS,   // "ip" and "port" followed
  PASS_CONTROL,       // "control" read
  PASS_CW,            // one CW message from the client
  PASS_WINDOW,        // one window message
  PASS_NEW_SETTINGS,  // "newsettings" and a reload
  PASS_CONNECTED,     // "connected" read
  PASS_SETTINGS,      // one settings request
  PASS_RECONFIGURE,   // the three port sockets follow the registry
  PASS_BOX_RECEIVE,   // one box datagram and its dispatch
  PASS_RELAY,         // one datagram per port to the box
  PASS_PAUSE,         // the pause at the end of the pass
  PASS_STEP_COUNT
};

// Things that happen inside a step.
enum PassEvent { PASS_BOX_DATA_DISPATCHED, PASS_PORT_DATA_RELAYED, PASS_EVENT_COUNT };

#ifdef KVT_PASS_TIMING
void RecordPassStep(PassStep step);
void RecordPassEvent(PassEvent event);
#define KVT_PASS_STEP(step) ::gateway::RecordPassStep(step)
#define KVT_PASS_EVENT(event) ::gateway::RecordPassEvent(event)
#else
#define KVT_PASS_STEP(step) ((void)0)
#define KVT_PASS_EVENT(event) ((void)0)
#endif

}  // namespace gateway
