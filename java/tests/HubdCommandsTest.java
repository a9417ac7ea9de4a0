import com.zel.pavo.hubjni.*;
import com.zel.pavo.util.*;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/** The command natives through hubd on a sandbox node (session_node_test.cc sets it up): what
 * the daemon answers itself, then the command kinds on the test manager's class PV.Fixture
 * (two resources at its start), blocking and asynchronous, and an event of a dynamic value the
 * manager is told to change. */
public class HubdCommandsTest {
    static final String CLASS = "PV.Fixture";

    static int serial(PvRsrcHandle h) { return h.getData()[4]; }

    static int errnum(McErrNum e) { return e == null ? -1 : e.getErrNum(); }

    /** Attribute name to value. */
    static Map<String, PvDataType> values(McAttribute[] attrs) {
        Map<String, PvDataType> m = new java.util.TreeMap<>();
        if (attrs != null)
            for (McAttribute a : attrs) m.put(a.getName(), a.getValue());
        return m;
    }

    /** One request line to the test manager's control socket and its answer line; the manager
     * makes the socket once it runs (bounded: 10 s). */
    static String fixtureCtl(String request) throws Exception {
        UnixDomainSocketAddress at = UnixDomainSocketAddress.of("/var/pv/fixture/FixtureRM.ctl");
        for (int i = 0; i < 100; ++i) {
            try (SocketChannel c = SocketChannel.open(StandardProtocolFamily.UNIX)) {
                c.connect(at);
                OutputStream out = Channels.newOutputStream(c);
                out.write((request + "\n").getBytes(StandardCharsets.UTF_8));
                out.flush();
                BufferedReader in = new BufferedReader(
                    new InputStreamReader(Channels.newInputStream(c), StandardCharsets.UTF_8));
                String line = in.readLine();
                return line == null ? "" : line;
            } catch (java.io.IOException e) {
                Thread.sleep(100);
            }
        }
        return "no control socket";
    }

    /** Polls the manager until the answer to request starts with want (bounded: 10 s). */
    static String awaitCtl(String request, String want) throws Exception {
        String last = "";
        for (int i = 0; i < 100; ++i) {
            last = fixtureCtl(request);
            if (last.startsWith(want)) return last;
            Thread.sleep(100);
        }
        return last;
    }

    public static void main(String[] args) throws Exception {
        long s = McApi.JNIstartSession(null, 0);

        // What hubd answers itself: an unknown class.
        McCArrayHolder none = McApi.JNIenumResources(s, "No.Such", null, 0);
        Check.equal(1, none.count, "enumerate of an unknown class");
        McEnumResourcesRsp unknown = McApi.JNIgetEnumResourcesRsp(none.address, 0);
        Check.that(errnum(unknown.error) > 0, "its error number");
        Check.equal("2610-301 The resource class name No.Such is not defined.\n",
                    unknown.error.getMessage(), "its text");
        Check.equal(1, unknown.error.getArgs() == null ? 0 : unknown.error.getArgs().length,
                    "its one argument");
        McApi.JNIfreeResponse(none.address);

        // The first command for the class starts the manager.
        McCArrayHolder en = McApi.JNIenumResources(s, CLASS, null, 0);
        Check.equal(1, en.count, "enumerate holder");
        McEnumResourcesRsp e = McApi.JNIgetEnumResourcesRsp(en.address, 0);
        McApi.JNIfreeResponse(en.address);
        Check.equal(0, errnum(e.error), "enumerate error");
        Check.equal(CLASS, e.className, "enumerate class");
        PvRsrcHandle[] hs = e.handles == null ? new PvRsrcHandle[0] : e.handles.clone();
        Arrays.sort(hs, Comparator.comparingInt(HubdCommandsTest::serial));
        Check.equal(2, hs.length, "two resources");
        if (hs.length != 2) Check.done("HubdCommandsTest");
        Check.equal(List.of(1, 2), List.of(serial(hs[0]), serial(hs[1])), "their serials");
        PvRsrcHandle h1 = hs[0], h2 = hs[1];
        McCArrayHolder chosen = McApi.JNIenumResources(s, CLASS, "Number > 1", 0);
        Check.that(Arrays.equals(new PvRsrcHandle[] {h2},
                                 McApi.JNIgetEnumResourcesRsp(chosen.address, 0).handles),
                   "a selection chooses the second");
        McApi.JNIfreeResponse(chosen.address);

        // Every persistent attribute, each of its own Java class.
        McCArrayHolder q = McApi.JNIqueryPSelect(s, CLASS, null, null, 0);
        Check.equal(2, q.count, "one query record per resource");
        McQueryRsp first = null;
        for (int i = 0; i < q.count; ++i) {
            McQueryRsp r = McApi.JNIgetQueryRsp(q.address, i);
            if (h1.equals(r.handle)) first = r;
        }
        McApi.JNIfreeResponse(q.address);
        Check.that(first != null, "the record of the first resource");
        Map<String, PvDataType> want = new java.util.TreeMap<>();
        want.put("Name", new PvString("r1"));
        want.put("Info", new PvStructuredData(new PvDataType[] {new PvString("x"), new PvInt32(5)}));
        want.put("Tags", new PvArray(19, new PvDataType[] {new PvString("t1"), new PvString("t2")}));
        want.put("Number", new PvInt32(1));
        want.put("Size", new PvUint64((1L << 32) + 1));
        want.put("Ratio", new PvFloat64(0.5));
        want.put("Blob", new PvBinary(new byte[] {(byte) 0xB0, 0x01}));
        want.put("Serial", new PvUint32(1));
        if (first != null) Check.equal(want, values(first.attributes), "the first resource's values");

        McQueryRsp size = McApi.JNIqueryPHandle(s, h2.getData(), new String[] {"Size"}, 0);
        Check.equal(Map.of("Size", new PvUint64((1L << 32) + 2)), values(size.attributes),
                    "a query by handle");
        McClassQueryRsp cq = McApi.JNIclassQueryP(s, CLASS, new String[] {"Level", "Note"}, 0);
        Check.equal(CLASS, cq.className, "class query");
        Check.equal(Map.of("Level", new PvInt32(42), "Note", new PvString("")),
                    values(cq.attributes), "the class's attributes");

        // Definitions, from the node's class database.
        McQdefRsrcClassRsp[] def = McApi.JNIqueryDefResourceClass(s, 0, CLASS, 0);
        Check.equal(1, def.length, "one class definition");
        Check.equal(List.of(CLASS, (short) 1, 8, 4, 1),
                    List.of(def[0].className, def[0].classId, def[0].pAttrCount,
                            def[0].dAttrCount, def[0].actionCount),
                    "the class definition");
        Check.that(def[0].managers != null && def[0].managers.length == 1
                       && "FixtureRM".equals(def[0].managers[0].name),
                   "its manager");
        McQdefPAttrRsp[] tags = McApi.JNIqueryDefPAttribute(s, 0, CLASS, 0, new String[] {"Tags"}, 0);
        Check.equal(1, tags.length, "one attribute definition");
        Check.equal(List.of("Tags", 2, 19), List.of(tags[0].programName, tags[0].attributeId,
                                                  tags[0].dataType), "the attribute definition");
        Check.equal(want.get("Tags"), tags[0].defaultValue, "its default");

        // Define, set, actions and undefine on the test manager.
        McAttribute[] made = {new McAttribute("Name", 0, new PvString("d1")),
                              new McAttribute("Number", 0, new PvInt32(9))};
        McDefRsrcRsp d = McApi.JNIdefineResource(s, CLASS, made, null, 0);
        Check.equal(0, errnum(d.error), "define error");
        Check.equal(CLASS, d.className, "define class");
        Check.equal(3, d.handle == null ? -1 : serial(d.handle), "the new resource");
        McSetRsp set = McApi.JNIsetHandle(
            s, h1.getData(), new McAttribute[] {new McAttribute("Name", 0, new PvString("renamed"))}, 0);
        Check.equal(0, errnum(set.error), "set by handle");
        Check.that(set.errors == null || set.errors.length == 0, "taken whole");
        McSetRsp ro = McApi.JNIsetHandle(
            s, h1.getData(), new McAttribute[] {new McAttribute("Serial", 0, new PvUint32(9))}, 0);
        Check.that(ro.errors != null && ro.errors.length == 1 && "Serial".equals(ro.errors[0].getName())
                       && errnum(ro.errors[0].getError()) > 0,
                   "a read-only attribute is refused by name");

        McCArrayHolder did = McApi.JNIinvokeAction(
            s, h1.getData(), "Reset",
            new PvStructuredData(new PvDataType[] {new PvString("yes"), new PvInt32(7)}), 0);
        Check.equal(1, did.count, "one action answer");
        McActionRsp a = McApi.JNIgetActionRsp(did.address, 0);
        McApi.JNIfreeResponse(did.address);
        Check.equal(0, errnum(a.error), "action error");
        Check.equal(h1, a.handle, "action handle");
        Check.that(a.data != null && a.data.length == 1
                       && a.data[0].equals(new PvStructuredData(
                           new PvDataType[] {new PvString("renamed"), new PvInt32(7)})),
                   "the set name and the count it was given: " + Arrays.toString(a.data));
        McCArrayHolder census = McApi.JNIinvokeClassAction(s, CLASS, "Census", null, 0);
        McClassActionRsp c = McApi.JNIgetClassActionRsp(census.address, 0);
        McApi.JNIfreeResponse(census.address);
        Check.that(c.data != null && c.data.length == 1
                       && c.data[0].equals(new PvStructuredData(new PvDataType[] {new PvUint32(3)})),
                   "the class action counts the defined resource: " + Arrays.toString(c.data));
        McUndefRsrcRsp u = McApi.JNIundefineResource(s, d.handle.getData(), null, 0);
        Check.equal(0, errnum(u.error), "undefine error");
        Check.equal(d.handle, u.handle, "the removed resource");
        Check.that(errnum(McApi.JNIqueryPHandle(s, d.handle.getData(), new String[] {"Name"}, 0)
                              .error) > 0,
                   "a query of the removed resource is answered with an error");
        Check.throwsA(McEHub.class, () -> McApi.JNIdoIntegrityCheck(s, 0, 0, CLASS, 0),
                      "what the library does not support");

        // Asynchronous: a query of the two resources calls back twice with its token; an
        // event registration's events reach notifyConsumer with the event token.
        List<String> seen = new CopyOnWriteArrayList<>();
        Map<Long, Integer> queries = new ConcurrentHashMap<>();
        CountDownLatch answered = new CountDownLatch(4); // two queries, a registration, done
        CountDownLatch evented = new CountDownLatch(1);
        McCallback.setListener(new McCallback.Listener() {
            public void event(long session, long address, long token, int kind) {
                McEvent ev = McCallback.JNIcreateMcEvent(address);
                seen.add("event " + token + " " + kind + " "
                         + (ev == null ? "null" : ev.handle + " " + values(ev.attributes).get("Status")));
                evented.countDown();
            }

            public void complete(long group, CuException error, long token) {
                seen.add("complete " + token + " " + error);
                answered.countDown();
            }

            public void response(String method, long session, long token, Object rsp) {
                // A registration's answer with its error number and text.
                if (rsp instanceof McRegRsp) {
                    McErrNum why = ((McRegRsp) rsp).error;
                    seen.add(method + " " + token + " " + errnum(why)
                             + (errnum(why) == 0 ? "" : " " + why.getMessage()));
                } else {
                    seen.add(method + " " + token);
                }
                if (method.equals("JNIQueryCB")) {
                    McQueryRsp r = (McQueryRsp) rsp;
                    Check.equal(0, errnum(r.error), "asynchronous query error");
                    queries.merge(token, 1, Integer::sum);
                }
                answered.countDown();
            }
        });
        long t = McApi.JNIstartSession(null, 0);
        CommandsTest.Dispatcher disp = new CommandsTest.Dispatcher(t);
        disp.start();
        long g = McApi.JNIstartCommandGroup(t, 0);
        Check.equal(null, McApi.JNIqueryPSelect(g, CLASS, null, new String[] {"Name"}, 7),
                    "the asynchronous form returns nothing");
        McApi.JNIregEventHandle(g, 0, h1.getData(), null, "Status != 0", "Status == 0", 9, 8);
        McApi.JNIsendCommandGroup(g, 11);
        Check.that(answered.await(60, TimeUnit.SECONDS), "the group's callbacks: " + seen);
        Check.equal(2, queries.get(7L), "query callbacks with token 7");
        for (String w : new String[] {"JNIRegCB 8 0", "complete 11 null"})
            Check.that(seen.contains(w), w + " in " + seen);
        // Answered once the manager watches Status for the registration.
        String set3 = awaitCtl("dyn 1 Status 3", "ok notified");
        Check.that(set3.startsWith("ok notified"), "Status set to 3: " + set3);
        Check.that(evented.await(60, TimeUnit.SECONDS), "the event: " + seen);
        Check.that(seen.contains("event 9 0 " + h1 + " PvInt32(3)"),
                   "the event with its token, handle and value in " + seen);
        McApi.JNIendSession(t);
        disp.join(60000);
        Check.that(!disp.isAlive(), "dispatch ended with the session");
        Check.equal(null, disp.failure, "dispatch ended by the session's end");
        McApi.JNIcleanup(t);

        McApi.JNIendSession(s);
        Check.done("HubdCommandsTest");
    }
}
