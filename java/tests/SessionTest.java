import com.zel.pavo.hubjni.*;
import com.zel.pavo.util.*;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** Sessions and dispatch against the node's hubd. Every sent group completes on the thread
 * that dispatches its session, with its whole 64-bit token; the callbacks wait until the
 * test has ended their sessions, so that each dispatch ends by its session's end. */
public class SessionTest {
    static final int THREADS = 150;
    static final long TOKEN_BASE = 1L << 40; // tokens keep all 64 bits

    /** What the completion callbacks saw, by token. */
    static final Map<Long, String> seen = new ConcurrentHashMap<>();
    static volatile CountDownLatch completions;
    /** Callbacks of these tokens wait inside the dispatch until released. */
    static final Map<Long, CountDownLatch> holds = new ConcurrentHashMap<>();

    static void contacts() throws Exception {
        CuException e = Check.throwsA(CuException.class,
            () -> McApi.JNIstartSession(new PvContactPoint[] {new PvContactPoint(3)}, 0),
            "contact type 3");
        if (e != null) Check.equal("Improper contact point type", e.getMessage(), "type 3 text");
        long s = McApi.JNIstartSession(null, 0);
        Check.that(s != 0, "local session");
        int fd = McApi.JNIgetDescriptor(s);
        Check.that(fd >= 0, "descriptor");
        McApi.JNIfreeDescriptor(s, fd);
        long local = McApi.JNIstartSession(new PvContactPoint[] {new PvContactPoint(2)}, 0);
        McApi.JNIendSession(local);
        McApi.JNIendSession(s);
        Check.throwsA(McEInvalidSess.class, () -> McApi.JNIendSession(s), "ended session");
        Check.throwsA(McEInvalidSess.class, () -> McApi.JNIendSession(1L << 33),
                      "a long that is no handle");
    }

    /** A thread that opens a session, sends one group and dispatches until the session ends. */
    static final class Dispatcher extends Thread {
        final long token;
        volatile long session;
        volatile Throwable failure;
        final CountDownLatch started = new CountDownLatch(1);

        Dispatcher(long token) {
            this.token = token;
            setName("dispatcher-" + token);
        }

        public void run() {
            try {
                session = McApi.JNIstartSession(null, 0);
                long group = McApi.JNIstartCommandGroup(session, 0);
                SessionNatives.addEnumerate(group);
                McApi.JNIsendCommandGroup(group, token);
                started.countDown();
                McApi.JNIdispatch(session, 1); // until the session ends
            } catch (Throwable t) {
                failure = t;
                started.countDown();
            }
        }
    }

    static void manyDispatchers() throws Exception {
        // Each callback waits inside its dispatch until every session has ended: all the
        // threads dispatch at once, and each dispatch ends by its session's end.
        completions = new CountDownLatch(THREADS);
        CountDownLatch release = new CountDownLatch(1);
        Dispatcher[] threads = new Dispatcher[THREADS];
        for (int i = 0; i < THREADS; ++i) {
            holds.put(TOKEN_BASE + i, release);
            (threads[i] = new Dispatcher(TOKEN_BASE + i)).start();
        }
        Check.that(completions.await(60, TimeUnit.SECONDS),
                   "completions of " + THREADS + " groups, got "
                       + (THREADS - completions.getCount()));
        for (Dispatcher d : threads) {
            if (d.session != 0) McApi.JNIendSession(d.session);
        }
        release.countDown();
        for (Dispatcher d : threads) {
            d.join(60000);
            Check.that(!d.isAlive(), "dispatch of " + d.getName() + " returned");
            Check.equal(null, d.failure, "dispatch of " + d.getName());
            String what = seen.get(d.token);
            // What the group's answer holds depends on how far the daemon serves
            // commands; what matters here is the thread and the whole token.
            Check.that(what != null && what.startsWith(d.getName() + " "),
                       "completion of token " + d.token + " on its own thread, got " + what);
        }
    }

    /** JNIcleanup removes the entries of its session only; the dispatch that then ends finds
     * its entry gone (the debug output says so) and frees nothing twice. */
    static void cleanup() throws Exception {
        completions = new CountDownLatch(2);
        CountDownLatch release = new CountDownLatch(1);
        Dispatcher x = new Dispatcher(7), y = new Dispatcher(8);
        holds.put(7L, release);
        holds.put(8L, release);
        x.start();
        y.start();
        Check.that(completions.await(60, TimeUnit.SECONDS), "both held in their callbacks");
        McApi.JNIsetDebug();
        System.out.flush();
        McApi.JNIcleanup(x.session);
        McApi.JNIcleanup(x.session); // nothing left: "Cannot find the session"
        McApi.JNIendSession(x.session);
        McApi.JNIendSession(y.session);
        release.countDown();
        x.join(60000);
        y.join(60000);
        McApi.JNIresetDebug();
        Check.that(!x.isAlive() && !y.isAlive(), "both dispatches returned");
        Check.equal(null, x.failure, "dispatch of the cleaned session");
        Check.equal(null, y.failure, "dispatch of the other session");
    }

    public static void main(String[] args) throws Exception {
        McCallback.setListener(new McCallback.Listener() {
            public void event(long session, long address, long token, int kind) {}

            public void complete(long group, CuException error, long token) {
                seen.put(token, Thread.currentThread().getName() + " "
                                    + (error == null ? "no error" : error.getMessage()));
                completions.countDown();
                CountDownLatch hold = holds.get(token);
                if (hold != null) {
                    try {
                        hold.await(60, TimeUnit.SECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            }
        });
        contacts();
        manyDispatchers();
        cleanup();
        Check.done("SessionTest");
    }
}
