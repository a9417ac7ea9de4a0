import com.zel.pavo.hubjni.*;
import com.zel.pavo.util.*;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/** The command natives against the scripted daemon of commands_test.cc: "blocking" sends the
 * commands of its script in order, "async" the groups with tokens, "events" takes 100,000
 * events in one dispatch. Each case must match the script step by step. */
public class CommandsTest {
    static final String CLASS = "PV.Fixture";
    static final String[] NAMES = {"a"};

    /** The handle of commands_test.cc's handle_bytes(n). */
    static PvRsrcHandle handle(int n) { return new PvRsrcHandle(n, 0, 0, 0, (0xA0 | n) << 24); }

    static int[] ints(int n) { return handle(n).getData(); }

    static int errnum(Object rsp) {
        try {
            return ((McErrNum) rsp.getClass().getField("error").get(rsp)).getErrNum();
        } catch (ReflectiveOperationException e) {
            return -1;
        }
    }

    /** A one-attribute query answer: handle n, attribute "a" id 3 = value. */
    static void checkQuery(McQueryRsp r, int n, int value, String what) {
        if (r == null) {
            Check.that(false, what + ": null");
            return;
        }
        Check.equal(handle(n), r.handle, what + " handle");
        Check.that(r.attributes != null && r.attributes.length == 1, what + " one attribute");
        if (r.attributes != null && r.attributes.length == 1) {
            Check.equal("a", r.attributes[0].getName(), what + " name");
            Check.equal(3, r.attributes[0].getId(), what + " id");
            Check.equal(new PvInt32(value), r.attributes[0].getValue(), what + " value");
        }
    }

    /** A command answered by one response with that error number, as an array of one. */
    static void one(Object[] rsps, Class<?> cls, int err, String what) {
        Check.that(rsps != null && rsps.getClass().getComponentType() == cls,
                   what + ": array of " + cls.getSimpleName());
        if (rsps == null) return;
        Check.equal(1, rsps.length, what + " length");
        if (rsps.length == 1) {
            Check.that(cls.isInstance(rsps[0]), what + " element");
            Check.equal(err, errnum(rsps[0]), what + " error number");
        }
    }

    static void holderOfOne(McCArrayHolder h, int err, String what) {
        Check.that(h != null && h.count == 1, what + ": holder of one");
        if (h == null) return;
        Object r = what.startsWith("set") ? McApi.JNIgetSetRsp(h.address, 0)
                 : what.startsWith("invokeClass") ? McApi.JNIgetClassActionRsp(h.address, 0)
                 : McApi.JNIgetActionRsp(h.address, 0);
        Check.equal(err, errnum(r), what + " error number");
        try {
            McApi.JNIfreeResponse(h.address);
        } catch (CuException e) {
            Check.that(false, what + " free: " + e);
        }
    }

    static void blocking() throws Exception {
        long s = McApi.JNIstartSession(null, 0);
        McRegRsp reg = McApi.JNIregEventSelect(s, 0, CLASS, null, NAMES, "a > 0", null, 9, 0);
        Check.that(reg != null && reg.registrationId != 0xFFFFFFFFL && reg.registrationId >= 0,
                   "registration id");
        Check.that(McApi.JNIregEventHandle(s, 0, ints(1), NAMES, "a > 0", null, 9, 0) != null,
                   "handle registration");
        Check.that(McApi.JNIregClassEvent(s, 0, CLASS, NAMES, "a > 0", null, 9, 0) != null,
                   "class registration");
        // The library takes only ids it gave out: the first registration's id
        // comes back in the answer.
        long id = reg == null ? 0 : reg.registrationId;
        McUnregRsp unreg = McApi.JNIunregEvent(s, id, 0);
        Check.equal(id, unreg == null ? null : unreg.registrationId, "unregistration id");

        McCArrayHolder en = McApi.JNIenumResources(s, CLASS, null, 0);
        Check.equal(1, en.count, "enumerate holder");
        McEnumResourcesRsp e = McApi.JNIgetEnumResourcesRsp(en.address, 0);
        Check.equal(CLASS, e.className, "enumerate class");
        Check.that(java.util.Arrays.equals(new PvRsrcHandle[] {handle(1), handle(2)}, e.handles),
                   "enumerate handles");
        McApi.JNIfreeResponse(en.address);

        // Three resources: one holder of three, fetched by index, freed once.
        McCArrayHolder q = McApi.JNIqueryPSelect(s, CLASS, null, NAMES, 0);
        Check.equal(3, q.count, "query holder count");
        for (int i = 0; i < 3; ++i)
            checkQuery(McApi.JNIgetQueryRsp(q.address, i), i + 1, 10 * (i + 1), "query " + i);
        Check.throwsA(IndexOutOfBoundsException.class, () -> McApi.JNIgetQueryRsp(q.address, 3),
                      "index past the count");
        Check.throwsA(IndexOutOfBoundsException.class, () -> McApi.JNIgetQueryRsp(q.address, -1),
                      "negative index");
        Check.throwsA(IllegalArgumentException.class, () -> McApi.JNIgetSetRsp(q.address, 0),
                      "a getter of another record type");
        Check.equal(null, McApi.JNIgetQueryRsp(0, 0), "address 0");
        McApi.JNIfreeResponse(q.address);
        Check.throwsA(IllegalArgumentException.class, () -> McApi.JNIgetQueryRsp(q.address, 0),
                      "getter after the free");
        Check.throwsA(IllegalArgumentException.class, () -> McApi.JNIfreeResponse(q.address),
                      "second free");
        Check.throwsA(IllegalArgumentException.class, () -> McApi.JNIfreeResponse(q.address + 8),
                      "free of an address never held");

        McCArrayHolder qd = McApi.JNIqueryDSelect(s, CLASS, "a > 1", NAMES, 0);
        checkQuery(McApi.JNIgetQueryRsp(qd.address, 0), 4, 40, "dynamic select");
        McApi.JNIfreeResponse(qd.address);
        checkQuery(McApi.JNIqueryPHandle(s, ints(5), NAMES, 0), 5, 50, "persistent handle");
        checkQuery(McApi.JNIqueryDHandle(s, ints(6), null, 0), 6, 60, "dynamic handle");
        McClassQueryRsp cq = McApi.JNIclassQueryP(s, CLASS, NAMES, 0);
        Check.equal(CLASS, cq.className, "class query name");
        Check.equal(new PvInt32(70), cq.attributes[0].getValue(), "class query value");
        Check.equal(new PvInt32(80), McApi.JNIclassQueryD(s, CLASS, null, 0).attributes[0]
                                         .getValue(), "dynamic class query value");

        one(McApi.JNIqueryDefResourceClass(s, 0, CLASS, 0), McQdefRsrcClassRsp.class, 112,
            "class definition");
        one(McApi.JNIqueryDefPAttribute(s, 0, CLASS, 0, NAMES, 0), McQdefPAttrRsp.class, 113,
            "persistent attribute definition");
        one(McApi.JNIqueryDefDAttribute(s, 0, CLASS, 0, null, 0), McQdefDAttrRsp.class, 114,
            "dynamic attribute definition");
        one(McApi.JNIqueryDefSd(s, 0, CLASS, 0, NAMES, 0), McQdefSdRsp.class, 115,
            "structured data definition");
        one(McApi.JNIqueryDefValidValues(s, 0, CLASS, 0, NAMES, 0), McQdefValidValsRsp.class,
            116, "valid values");
        one(McApi.JNIqueryDefActions(s, 0, CLASS, 0, null, 0), McQdefActionsRsp.class, 117,
            "actions");

        int[] two = new int[10];
        System.arraycopy(ints(1), 0, two, 0, 5);
        System.arraycopy(ints(2), 0, two, 5, 5);
        McRsrcHndlRsp[] v = McApi.JNIvalidateRsrcHandle(s, two, 0);
        Check.equal(2, v.length, "validated handles");
        Check.equal(handle(1), v[0].handle, "first validated");
        Check.equal(118, errnum(v[1]), "second validated error");

        McAttribute[] attrs = {new McAttribute("a", 3, new PvInt32(1))};
        PvStructuredData opts = new PvStructuredData(new PvDataType[] {new PvString("x")});
        McDefRsrcRsp def = McApi.JNIdefineResource(s, CLASS, attrs, opts, 0);
        Check.that(def instanceof McRsrcHndlRsp, "define answer is a handle answer");
        Check.equal(119, errnum(def), "define error number");
        McUndefRsrcRsp undef = McApi.JNIundefineResource(s, ints(1), null, 0);
        Check.that(undef instanceof McRsrcHndlRsp, "undefine answer is a handle answer");
        Check.equal(120, errnum(undef), "undefine error number");
        one(McApi.JNIrefreshConfig(s, CLASS, 0), McClassNameRsp.class, 121, "refresh");
        holderOfOne(McApi.JNIsetSelect(s, CLASS, null, attrs, 0), 122, "setSelect");
        Check.equal(123, errnum(McApi.JNIsetHandle(s, ints(1), attrs, 0)), "setHandle");
        Check.equal(124, errnum(McApi.JNIclassSet(s, CLASS, attrs, 0)), "classSet");
        holderOfOne(McApi.JNIinvokeAction(s, ints(1), "Go", opts, 0), 125, "invokeAction");
        holderOfOne(McApi.JNIinvokeClassAction(s, CLASS, "Go", null, 0), 126,
                    "invokeClassAction");
        Check.equal(127, errnum(McApi.JNIonline(s, ints(1), 1, null, 0)), "online");
        Check.equal(128, errnum(McApi.JNIoffline(s, ints(1), opts, 0)), "offline");

        // What the client library does not support throws McEHub and sends nothing.
        int[] constraint = new int[15 + 5];
        constraint[14] = 1;
        Check.Body[] unsupported = {
            () -> McApi.JNIqueryDefSbs(s, 0, CLASS, 0, NAMES, 0),
            () -> McApi.JNIqueryDefErrInject(s, 0, CLASS, 0),
            () -> McApi.JNIqueryDefDependencies(s, CLASS, 0),
            () -> McApi.JNIdoIntegrityCheck(s, 0, 0, CLASS, 0),
            () -> McApi.JNIenumConstraints(s, ints(1), 0),
            () -> McApi.JNIdefineConstraint(s, ints(1), constraint, 0),
            () -> McApi.JNIundefineConstraint(s, ints(1), 2, 0),
            () -> McApi.JNIreset(s, ints(1), null, 0),
            () -> McApi.JNIconstraintAdvisory(s, ints(1), new int[11], 0),
            () -> McApi.JNIgetControlLog(s, ints(1), 0),
            () -> McApi.JNIinjectError(s, ints(1), "E", null, 0),
        };
        for (int i = 0; i < unsupported.length; ++i) {
            McEHub x = Check.throwsA(McEHub.class, unsupported[i], "unsupported " + i);
            if (x != null) Check.equal(33, x.getErrorNumber(), "unsupported " + i + " number");
        }
        // Arguments the natives refuse before the library sees them.
        int[] shortConstraint = new int[15];
        shortConstraint[14] = 1; // one supporting handle promised, none there
        Check.throwsA(IllegalArgumentException.class,
                      () -> McApi.JNIdefineConstraint(s, ints(1), shortConstraint, 0),
                      "a constraint shorter than its count");
        Check.throwsA(IllegalArgumentException.class,
                      () -> McApi.JNIconstraintAdvisory(s, ints(1), new int[12], 0),
                      "alternates not 11 ints each");
        Check.throwsA(NullPointerException.class,
                      () -> McApi.JNIqueryPHandle(s, null, NAMES, 0), "a null handle");
        Check.throwsA(IllegalArgumentException.class,
                      () -> McApi.JNIsetHandle(s, new int[4], attrs, 0), "a short handle");
        McApi.JNIendSession(s);
    }

    /** What the callbacks saw. */
    static final List<String> seen = new CopyOnWriteArrayList<>();
    static final Map<Long, Integer> queries = new ConcurrentHashMap<>();

    static final class Dispatcher extends Thread {
        final long session;
        volatile Throwable failure;

        Dispatcher(long session) { this.session = session; }

        public void run() {
            try {
                McApi.JNIdispatch(session, 1); // until the session ends
            } catch (Throwable t) {
                failure = t;
            }
        }
    }

    static void async() throws Exception {
        CountDownLatch first = new CountDownLatch(8);
        CountDownLatch broken = new CountDownLatch(1);
        AtomicInteger thrown = new AtomicInteger();
        McCallback.setListener(new McCallback.Listener() {
            public void event(long session, long address, long token, int kind) {
                if (kind == 0) {
                    McEvent e = McCallback.JNIcreateMcEvent(address);
                    Check.that(e != null && handle(7).equals(e.handle) && e.seconds == 100,
                               "resource event converted");
                    Check.equal(null, McCallback.JNIcreateMcEvent(address), "second conversion");
                    Check.equal(null, McCallback.JNIcreateMcClassEvent(address),
                                "a used resource event as a class event");
                } else {
                    Check.equal(null, McCallback.JNIcreateMcEvent(address),
                                "a class event as a resource event");
                    McClassEvent c = McCallback.JNIcreateMcClassEvent(address);
                    Check.that(c != null && CLASS.equals(c.className) && c.seconds == 101,
                               "class event converted");
                    Check.equal(null, McCallback.JNIcreateMcClassEvent(address),
                                "second class conversion");
                }
                seen.add("event " + token + " " + kind);
                first.countDown();
            }

            public void complete(long group, CuException error, long token) {
                seen.add("complete " + token + " " + (error == null ? "null" : error.getMessage()));
                if (token == 16) broken.countDown();
                else first.countDown();
            }

            public void response(String method, long session, long token, Object rsp) {
                seen.add(method + " " + token + " " + rsp.getClass().getSimpleName());
                if (method.equals("JNIQueryCB")) {
                    queries.merge(token, 1, Integer::sum);
                    if (thrown.getAndIncrement() == 0) {
                        first.countDown();
                        throw new RuntimeException("thrown by the first query callback");
                    }
                }
                first.countDown();
            }
        });
        long s = McApi.JNIstartSession(null, 0);
        // Waiting in this thread, which does not dispatch: the callback finds no
        // environment, drops its record and calls nothing. (Before any thread
        // dispatches the session: the wait alone delivers.)
        long g2 = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIqueryPSelect(g2, CLASS, null, NAMES, 14);
        McApi.JNIsendCommandGroupWait(g2);
        Check.equal(null, queries.get(14L), "no callback on a thread that does not dispatch");

        Dispatcher d = new Dispatcher(s);
        d.start();
        long g = McApi.JNIstartCommandGroup(s, 0);
        Check.equal(null, McApi.JNIqueryPSelect(g, CLASS, null, NAMES, 7), "asynchronous result");
        McApi.JNIregEventSelect(g, 0, CLASS, null, NAMES, "a > 0", null, 9, 8);
        McApi.JNIregClassEvent(g, 0, CLASS, NAMES, "a > 0", null, 13, 12);
        McApi.JNIsendCommandGroup(g, 11);
        Check.that(first.await(60, TimeUnit.SECONDS), "the first group's callbacks: " + seen);
        Check.equal(3, queries.get(7L), "query callbacks with token 7");
        for (String want : new String[] {"JNIRegCB 8 McRegRsp", "JNIRegCB 12 McRegRsp",
                                         "event 9 0", "event 13 1", "complete 11 null"})
            Check.that(seen.contains(want), want + " in " + seen);

        // The daemon closes on this group: its completion carries the failure.
        long g3 = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIqueryPSelect(g3, CLASS, null, NAMES, 15);
        McApi.JNIsendCommandGroup(g3, 16);
        Check.that(broken.await(60, TimeUnit.SECONDS), "completion of the broken group");
        Check.that(seen.contains("complete 16 CuException in McCompleteCB callback function"),
                   "failed completion in " + seen);
        try {
            McApi.JNIendSession(s);
        } catch (CuException e) {
            // the session is already gone
        }
        d.join(60000);
        Check.that(!d.isAlive(), "dispatch ended with the session");
        McApi.JNIcleanup(s);
    }

    static long rssKiB() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        return -1;
    }

    static void events() throws Exception {
        final int total = 100000;
        AtomicInteger converted = new AtomicInteger();
        CountDownLatch tenth = new CountDownLatch(total / 10);
        CountDownLatch half = new CountDownLatch(total / 2);
        CountDownLatch all = new CountDownLatch(total);
        McCallback.setListener(new McCallback.Listener() {
            public void event(long session, long address, long token, int kind) {
                McEvent e = McCallback.JNIcreateMcEvent(address);
                if (e != null && token == 9 && kind == 0 && handle(7).equals(e.handle))
                    converted.incrementAndGet();
                tenth.countDown();
                half.countDown();
                all.countDown();
            }

            public void complete(long group, CuException error, long token) {}
        });
        long s = McApi.JNIstartSession(null, 0);
        McApi.JNIregEventSelect(s, 0, CLASS, null, NAMES, "a > 0", null, 9, 0);
        Dispatcher d = new Dispatcher(s);
        d.start();
        Check.that(tenth.await(300, TimeUnit.SECONDS), "the first tenth of the events");
        long early = rssKiB();
        Check.that(half.await(300, TimeUnit.SECONDS), "half the events");
        long middle = rssKiB();
        Check.that(all.await(300, TimeUnit.SECONDS), "all events, got " + converted.get());
        long late = rssKiB();
        Check.equal(total, converted.get(), "events converted");
        System.out.println("resident KiB after " + total / 10 + " events: " + early + ", after "
                           + total / 2 + ": " + middle + ", after " + total + ": " + late);
        McApi.JNIendSession(s);
        d.join(60000);
        Check.that(!d.isAlive(), "dispatch ended with the session");
        Check.equal(null, d.failure, "dispatch ended by the session's end");
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "blocking": blocking(); break;
            case "async": async(); break;
            case "events": events(); break;
            default: Check.that(false, "no case " + args[0]);
        }
        Check.done("CommandsTest " + args[0]);
    }
}
