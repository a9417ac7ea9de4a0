import com.zel.pavo.hubjni.*;
import com.zel.pavo.util.*;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;

/** Value conversion between Java and the client library's records, and client errors as
 * exceptions. */
public class ConversionTest {
    static PvRsrcHandle handle(int last) { return new PvRsrcHandle(0x4001, 1, 2, 3, last); }

    static void roundTrips() {
        PvDataType nested = new PvStructuredData(new PvDataType[] {
            new PvInt32(7),
            new PvStructuredData(new PvDataType[] {new PvString("inner"), new PvFloat64(0.5)}),
            new PvArray(22, new PvDataType[] {
                new PvStructuredData(new PvDataType[] {new PvUint64(-1L)})})});
        PvDataType[] values = {
            new PvNone(),
            new PvInt32(Integer.MIN_VALUE),
            new PvUint32(-1),
            new PvUint32(0),
            new PvInt64(Long.MIN_VALUE),
            new PvUint64(-1L),
            new PvFloat32(1.5f),
            new PvFloat64(-2.25),
            new PvString("plain"),
            new PvString("smile \uD83D\uDE00 and \u00E9"),
            new PvBinary(new byte[] {0, 1, (byte) 0xFF}),
            new PvBinary(new byte[0]),
            handle(4),
            nested,
            new PvStructuredByteString(new PvSbsField[] {
                new PvSbsField(2, 2, 1, new byte[] {'h', 'i'}),
                new PvSbsField(0, 3, 2, new byte[0])}),
            new PvInt32Array(new int[] {-1, 0, Integer.MAX_VALUE}),
            new PvUint32Array(new int[] {-1, 1}),
            new PvInt64Array(new long[] {Long.MIN_VALUE, 3}),
            new PvUint64Array(new long[] {-1L}),
            new PvFloat32Array(new float[] {0.25f, -1f}),
            new PvFloat64Array(new double[] {1e300, 0}),
            new PvInt32Array(new int[0]),
            new PvArray(19, new PvDataType[] {new PvString("a"), new PvString("\uD83D\uDE00")}),
            new PvArray(20, new PvDataType[] {new PvBinary(new byte[] {9})}),
            new PvArray(21, new PvDataType[] {handle(1), handle(2)}),
            new PvArray(22, new PvDataType[] {
                new PvStructuredData(new PvDataType[] {new PvInt32(1)})}),
        };
        for (PvDataType v : values) {
            PvDataType back = null;
            try {
                back = ConversionNatives.roundTrip(v);
            } catch (Throwable t) {
                Check.that(false, "round trip of " + v + " threw " + t);
                continue;
            }
            Check.equal(v, back, "round trip of type " + v.getType());
        }
        // Null strings, arrays and structured data are absent values both ways.
        Check.equal(null, ConversionNatives.roundTrip(new PvString(null)), "null string");
        Check.equal(null, ConversionNatives.roundTrip(new PvStructuredData(null)), "null SD");
        Check.equal(null, ConversionNatives.roundTrip(new PvInt64Array(null)), "null array");
        Check.equal(null, ConversionNatives.fromNative(9), "null native string");
        // An embedded U+0000 ends the text, as it does for every C caller.
        Check.equal(new PvString("a"), ConversionNatives.roundTrip(new PvString("a\u0000b")),
                    "embedded U+0000");
    }

    static void widths() {
        Check.equal(0xFFFFFFFFL, ConversionNatives.nativeBits(new PvUint32(-1)) & 0xFFFFFFFFL,
                    "PvUint32 -1 is 0xFFFFFFFF natively");
        Check.equal(new PvUint32(-1), ConversionNatives.fromNative(0),
                    "0xFFFFFFFF becomes PvUint32 -1");
        Check.equal(Double.doubleToLongBits(-2.25),
                    ConversionNatives.nativeBits(new PvFloat64(-2.25)), "float64 bits");
    }

    static void badTypes() {
        for (int type : new int[] {0, 23}) {
            CuException e = Check.throwsA(CuException.class, () -> ConversionNatives.ofType(type),
                                          "native type " + type);
            if (e != null) Check.equal("Error creating PvDataType", e.getMessage(), "type text");
        }
        PvDataType bogus = new PvDataType() {
            public int getType() { return 23; }
        };
        CuException e = Check.throwsA(CuException.class, () -> ConversionNatives.roundTrip(bogus),
                                      "Java type 23");
        if (e != null) Check.equal("Error creating pv_data_type", e.getMessage(), "Java text");
        Check.throwsA(CuException.class,
                      () -> ConversionNatives.roundTrip(new PvArray(21, new PvDataType[] {
                          new PvString("not a handle")})),
                      "array element of another type");
        Check.throwsA(CuException.class, () -> ConversionNatives.fromNative(3),
                      "sbs field longer than the string");
    }

    static void text() {
        Check.equal("a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD", ((PvString) ConversionNatives.fromNative(1)).getData(),
                    "ill-formed UTF-8 from a peer");
        byte[] smile = "\uD83D\uDE00".getBytes(StandardCharsets.UTF_8);
        Check.that(java.util.Arrays.equals(smile, ConversionNatives.toUtf8("\uD83D\uDE00")),
                   "U+1F600 is four UTF-8 bytes, not a modified pair");
        Check.equal("\uD83D\uDE00", ConversionNatives.fromUtf8(smile), "U+1F600 back");
        Check.that(java.util.Arrays.equals(new byte[] {'?', (byte) 0xEF, (byte) 0xBF, (byte) 0xBD},
                                           ConversionNatives.toUtf8("?\uD800")),
                   "a lone surrogate becomes U+FFFD");
        PvStructuredByteString sbs = (PvStructuredByteString) ConversionNatives.fromNative(2);
        Check.equal(new PvStructuredByteString(new PvSbsField[] {
                        new PvSbsField(3, 2, 7, new byte[] {'a', 'b', 'c'}),
                        new PvSbsField(1, 3, 9, new byte[] {(byte) 0xEE})}),
                    sbs, "native structured byte string");
    }

    static void attributes() {
        String[] names = ConversionNatives.attributeNames(new McAttribute[] {
            new McAttribute(null, 3, new PvInt32(1)),
            new McAttribute("Name\u00E9", 4, new PvString("v"))});
        Check.equal(" ", names[0], "null attribute name");
        Check.equal("Name\u00E9", names[1], "attribute name");
        Check.equal(0, ConversionNatives.attributeNames(null).length, "null attribute array");
    }

    static void errorArguments() {
        McErrNum e = ConversionNatives.errorWithArgs();
        Check.equal(12, e.getErrNum(), "error number");
        Check.equal("FFDC-ID", e.getFfdcId(), "failure id");
        Check.equal("the message", e.getMessage(), "message");
        CuErrorArg[] a = e.getArgs();
        Object[] want = {Integer.valueOf(-5), Long.valueOf(-1), BigInteger.ONE,
                         Double.valueOf(2.5), "x\uD83D\uDE00", new PvPointer(0x123456789ABCL)};
        for (int i = 0; i < want.length; ++i) {
            Check.equal(i == 4 ? 5 : i == 5 ? 6 : i, a[i].getType(), "argument type " + i);
            Check.equal(want[i], a[i].getValue(), "argument " + i);
        }
        Check.that(a[6].getValue() instanceof CuException, "reserved argument type");
    }

    static void errorClasses() {
        Object[][] table = {
            {1, McELib.class}, {2, McESessRefused.class}, {3, McESessIntrpt.class},
            {4, McESessEnded.class}, {5, McEInvalidSess.class}, {6, McENoDscrp.class},
            {7, McEInvalidDscrp.class}, {8, McEInvalidCmd.class}, {9, McENoCmds.class},
            {10, McESentEnded.class}, {11, McESentIntrpt.class}, {12, McEHub.class},
            {13, McECmdGrpsLimit.class}, {14, McECmdGrpLimit.class}, {15, McEInvalidEid.class},
            {16, McEInvalidOpt.class}, {17, McEBusy.class}, {18, McENoMem.class},
            {19, McEAgain.class}, {20, McEHub.class}, {24, McECmdTooLarge.class},
            {25, McELibNoMem.class}, {26, McEOrderGroup.class}, {27, McETargetMismatch.class},
            {28, McEInvalidDataType.class}, {29, McEHub.class}, {30, McEInvalidSbsLen.class},
            {32, McEInvalidContact.class}, {35, McEInvalidName.class}, {41, McEHub.class},
        };
        for (Object[] row : table) {
            int n = (Integer) row[0];
            Class<?> want = (Class<?>) row[1];
            try {
                ConversionNatives.failWith(n, "failure " + n);
                Check.that(false, "error " + n + " threw nothing");
            } catch (CuException e) {
                Check.equal(want, e.getClass(), "class of error " + n);
                Check.equal(n, e.getErrorNumber(), "number of error " + n);
                Check.that(e.getErrorRecord() != 0, "record of error " + n);
                UtilApi.JNIfreeErrorData(e.getErrorRecord());
            } catch (Exception e) {
                Check.that(false, "error " + n + " threw " + e);
            }
        }
        McEInvalidName missing = Check.throwsA(McEInvalidName.class,
                                               () -> ConversionNatives.failWithoutRecord(35),
                                               "error without a record");
        if (missing != null) Check.equal(0L, missing.getErrorRecord(), "no record");
    }

    static void errorData() {
        try {
            ConversionNatives.failWith(8, "bad command \u00E9");
        } catch (Exception e) {
            long record = ((CuException) e).getErrorRecord();
            ConversionNatives.holdRecord(record);
            CuErrorData d = UtilApi.JNIgetErrorData(record);
            Check.equal(8, d.getErrorId(), "error data id");
            Check.equal(null, d.getFfdcId(), "error data failure id");
            Check.equal("bad command \u00E9", d.getMessage(), "error data message");
            UtilApi.JNIfreeErrorData(record);
            // Our own reference keeps it: the exception's reference went exactly once.
            Check.equal(8, UtilApi.JNIgetErrorData(record).getErrorId(), "record still held");
            ConversionNatives.dropRecord(record);
        }
    }

    static void formatMessage() throws Exception {
        Check.equal("node \u00E9 has 3 of 2.5",
                    McApi.JNIformatMessage("%1$s has %2$d of %3$.1f", new PvStructuredData(
                        new PvDataType[] {new PvString("node \u00E9"), new PvInt32(3),
                                          new PvFloat64(2.5)})),
                    "formatted message");
        Check.equal("no arguments", McApi.JNIformatMessage("no arguments", null), "no arguments");
        Check.throwsA(NullPointerException.class, () -> McApi.JNIformatMessage(null, null),
                      "null format");
    }

    /** The builders the client library never reaches meet their Java classes. */
    static void unreachedBuilders() {
        McQdefSbsRsp sbs = (McQdefSbsRsp) ConversionNatives.recordOf(0);
        Check.that(sbs.attributeId == 4 && sbs.fields.length == 1 && sbs.fields[0].serialNumber == 3
                       && new PvInt32(9).equals(sbs.fields[0].maxValue), "sbs definition");
        McQdefErrInjectRsp inj = (McQdefErrInjectRsp) ConversionNatives.recordOf(1);
        Check.that(inj.classId == 7 && inj.injections[0].errorId == 5
                       && java.util.Arrays.equals(new int[] {1, 2}, inj.injections[0].varieties),
                   "error injection definition");
        McQdefRsrcDepsRsp deps = (McQdefRsrcDepsRsp) ConversionNatives.recordOf(2);
        Check.that(deps.classId == 9 && java.util.Arrays.equals(new short[] {3, 4}, deps.classIds),
                   "dependencies");
        McIntegrityChkRsp chk = (McIntegrityChkRsp) ConversionNatives.recordOf(3);
        Check.that("K".equals(chk.className) && chk.flags == 1 && chk.severity == 2,
                   "integrity check");
        McConstraintRsp con = (McConstraintRsp) ConversionNatives.recordOf(4);
        Check.that(con.constraints.length == 1 && con.constraints[0].id == 8
                       && con.constraints[0].supporting.length == 1
                       && con.constraints[0].supporting[0].getData()[0] == 3,
                   "constraints");
        McControlLogRsp log = (McControlLogRsp) ConversionNatives.recordOf(5);
        Check.that(log.entries.length == 1 && log.entries[0].type == 2
                       && log.entries[0].timestamp == -5, "control log");
        // An int32 array attribute: the bounds take the element type.
        McQdefValidValsRsp vv = (McQdefValidValsRsp) ConversionNatives.recordOf(6);
        Check.that(vv.values.length == 1 && new PvInt32(1).equals(vv.values[0].low)
                       && new PvInt32(5).equals(vv.values[0].high) && "one".equals(vv.values[0].label)
                       && vv.id == 2 && vv.usage == 3, "valid values");
    }

    public static void main(String[] args) throws Exception {
        roundTrips();
        widths();
        badTypes();
        text();
        attributes();
        errorArguments();
        errorClasses();
        errorData();
        formatMessage();
        unreachedBuilders();
        Check.done("ConversionTest");
    }
}
