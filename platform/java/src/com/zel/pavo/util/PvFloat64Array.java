package com.zel.pavo.util;

public class PvFloat64Array extends PvDataType {
    private final double[] data;

    public PvFloat64Array(double[] data) { this.data = data; }

    public int getType() { return 18; }

    public double[] getJniData() { return data; }

    public boolean equals(Object o) {
        return o instanceof PvFloat64Array && java.util.Arrays.equals(((PvFloat64Array) o).data, data);
    }

    public int hashCode() { return java.util.Arrays.hashCode(data); }

    public String toString() { return "PvFloat64Array" + java.util.Arrays.toString(data); }
}
