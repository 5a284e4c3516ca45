"""Children that the stop tests signal start with the stopping signals at their default, whatever the
test run was started with (nohup, a script's background job ignores SIGINT and SIGQUIT): an ignored
signal is inherited, and a shell cannot trap one it was started ignoring."""
import signal

STOPPING = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]


def at_default():
    for signum in STOPPING:
        signal.signal(signum, signal.SIG_DFL)
