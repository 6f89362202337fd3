// Library start and stop, processor types, the routine table's two forms and the
// transform tables.
#include "kit/heap/heap.h"
#include "kit/library.h"
#include "kit/mathroutines.h"

#include "platform/debugout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string g_debug;
void CaptureDebug(const char* text) { g_debug += text; }

// Library start and stop change process-wide state (the global heap is destroyed at
// stop), so they run in a child process; the child exits with the failing line number.
#define CHILD_CHECK(cond) \
    do {                  \
        if (!(cond))      \
            std::_Exit(__LINE__ % 250 + 1); \
    } while (0)

void StartStopSequence()
{
    CHILD_CHECK(qgsGetLibraryVersion() == 0x000310A0u);
    CHILD_CHECK(qgsInitializeLibrary() == 0);
    CHILD_CHECK(kit::LibraryStartCount() == 1);
    CHILD_CHECK(kit::TaskNesting() == 1);
    HQSLHEAP global = qslGetGlobalHeap();
    HQSLHEAP image = qgsGetImageGlobalHeap();
    CHILD_CHECK(global && image && global != image);
    // A second start only counts.
    CHILD_CHECK(qgsInitializeLibrary() == 2);
    CHILD_CHECK(qslGetGlobalHeap() == global && qgsGetImageGlobalHeap() == image);
    unsigned char* z = static_cast<unsigned char*>(qslHeapAllocate(image, 64, 0));
    for (int i = 0; i < 64; ++i)
        CHILD_CHECK(z[i] == 0);
    qslHeapFree(image, z, 0);
    qgsInitializeTask();
    CHILD_CHECK(kit::TaskNesting() == 2);
    qgsCloseTask();
    CHILD_CHECK(kit::TaskNesting() == 1);

    void* leak = qslHeapAllocate(nullptr, 24, 0);
    static_cast<unsigned char*>(leak)[0] = 0xAB;
    plat::SetDebugOutputHook(CaptureDebug);
    qgsCloseLibrary();
    CHILD_CHECK(kit::LibraryStartCount() == 1);
    CHILD_CHECK(g_debug.empty());
    qgsCloseLibrary();  // the second stop releases the heaps with a leak report
    plat::SetDebugOutputHook(nullptr);
    CHILD_CHECK(kit::LibraryStartCount() == 0);
    CHILD_CHECK(kit::TaskNesting() == 0);
    CHILD_CHECK(g_debug.find("QSL の解放されていないメモリブロックがあります\n") == 0);
    CHILD_CHECK(g_debug.find(" AB") != std::string::npos);
    // The image heap is made again on demand; a new start makes both heaps again.
    HQSLHEAP again = qgsGetImageGlobalHeap();
    CHILD_CHECK(again != nullptr);
    CHILD_CHECK(qgsInitializeLibrary() == 0);
    CHILD_CHECK(kit::TaskNesting() == 1);
    qgsCloseLibrary();
    std::_Exit(0);
}

}  // namespace

TEST(LibraryDeathTest, StartAndStopAreCounted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartStopSequence(), ::testing::ExitedWithCode(0), "");
}

TEST(Processor, EnableDisableAndDetection)
{
    std::uint32_t saved = qgsGetEnabledProcessorType();
    qgsEnableProcessorType(0);
    std::uint32_t detected = qgsGetEnabledProcessorType();
#if defined(__x86_64__)
    // Every x86-64 processor has MMX, SSE and SSE2.
    EXPECT_EQ(detected & 0x1A, 0x1Au);
#endif
    qgsDisableProcessorType(QGS_PROCESSOR_SSE);
    EXPECT_EQ(qgsGetEnabledProcessorType(), detected & ~0x08u);
    qgsEnableProcessorType(0);
    EXPECT_EQ(qgsGetEnabledProcessorType(), detected);
    qgsEnableProcessorType(QGS_PROCESSOR_MMX);
    EXPECT_EQ(qgsGetEnabledProcessorType(), 0x02u);
    EXPECT_EQ(kit::g_routines.VectorAdd, kit::kPlainRoutines.VectorAdd);
    qgsEnableProcessorType(saved);

    // Detection from reported features: a failed SSE self-test keeps SSE2 and SSE3 off.
    const std::uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
    struct Case
    {
        kit::CpuidFeatures f;
        bool mmxOk, sseOk;
        std::uint32_t expect;
    } cases[] = {
        {{true, 1, mmx | sse | sse2, 1}, true, true, 0x3A},
        {{true, 1, mmx | sse | sse2, 1}, true, false, 0x02},
        {{true, 1, mmx | sse | sse2, 0}, false, true, 0x18},
        {{true, 1, mmx | sse2, 1}, true, true, 0x02},
        {{true, 0, mmx | sse, 0}, true, true, 0},
        {{false, 1, mmx | sse, 0}, true, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kit::DetectFrom(c.f, c.mmxOk, c.sseOk), c.expect);
}

// Under the emulator the program runs on a named processor model (LUMI_EXPECT_CPU): one
// without SSE2 must be detected as MMX and SSE only, so that nothing beyond them is used;
// the richest model must bring every type the kit knows.
TEST(Processor, DetectionMatchesTheEmulatedModel)
{
    const char* model = std::getenv("LUMI_EXPECT_CPU");
    if (!model || !*model)
        GTEST_SKIP() << "not run on a named processor model";
    std::uint32_t saved = qgsGetEnabledProcessorType();
    qgsEnableProcessorType(0);
    std::uint32_t detected = qgsGetEnabledProcessorType();
    bool sseForms = kit::g_routines.VectorAdd != kit::kPlainRoutines.VectorAdd;
    qgsEnableProcessorType(saved);
    if (std::string(model) == "pentium3") {
        EXPECT_EQ(detected, QGS_PROCESSOR_MMX | QGS_PROCESSOR_SSE);
    } else if (std::string(model) == "max") {
        EXPECT_EQ(detected, QGS_PROCESSOR_MMX | QGS_PROCESSOR_SSE | QGS_PROCESSOR_SSE2 | QGS_PROCESSOR_SSE3);
    } else {
        ADD_FAILURE() << "unknown processor model " << model;
    }
    // SSE is on in both models: the routine table takes its SSE forms where the build has them.
    EXPECT_EQ(sseForms, kit::HaveSseRoutines());
}

TEST(TransformTables, CosineValues)
{
    const double kPi = 3.14159265358979323846;
    kit::InitializeTransformTables();
    const kit::TransformTables& t = kit::g_transform;
    EXPECT_DOUBLE_EQ(t.c4, std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(t.twoC4, std::sqrt(2.0));
    for (int i = 1; i <= 11; ++i) {
        int n = 1 << i;
        for (int k = 0; k < n; k += (n > 64 ? 17 : 1))
            ASSERT_FLOAT_EQ(t.t[i][k], float(std::cos((2 * k + 1) * kPi / (4.0 * n)))) << i << " " << k;
    }
    EXPECT_FLOAT_EQ(t.a[0][0], 0.5f);
    EXPECT_FLOAT_EQ(t.a[1][2], float(std::cos(3 * 2 * kPi / 8)));
    EXPECT_FLOAT_EQ(t.b[2][1], float(std::cos(3 * 2 * kPi / 8)));
}

// ---- routine table ----

namespace {

struct Dv
{
    double x, y, z;
};
Dv D(const QGSVector& v) { return {v.x, v.y, v.z}; }

::testing::AssertionResult Near(const QGSVector& a, Dv e, double tol = 1e-4)
{
    double scale = 1 + std::fabs(e.x) + std::fabs(e.y) + std::fabs(e.z);
    if (std::fabs(a.x - e.x) <= tol * scale && std::fabs(a.y - e.y) <= tol * scale && std::fabs(a.z - e.z) <= tol * scale)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << "," << a.y << "," << a.z << ") vs (" << e.x << "," << e.y
                                         << "," << e.z << ")";
}

::testing::AssertionResult NearM(const QGSMatrix& a, const double (&e)[3][3], double tol = 1e-4)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(a.m[i][j] - e[i][j]) > tol * (1 + std::fabs(e[i][j])))
                return ::testing::AssertionFailure() << "m[" << i << "][" << j << "] = " << a.m[i][j] << " vs " << e[i][j];
    return ::testing::AssertionSuccess();
}

void Ref(const QGSMatrix& m, double (&o)[3][3])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            o[i][j] = m.m[i][j];
}

class RoutineForms : public ::testing::TestWithParam<bool>
{
protected:
    const QGSRoutineTable& T() const { return GetParam() ? kit::kSseRoutines : kit::kPlainRoutines; }
    void SetUp() override
    {
        if (GetParam() && !kit::HaveSseRoutines())
            GTEST_SKIP() << "no SSE form in this build";
    }
    QGSVector RandV() { return {U(), U(), U(), 7.0f}; }
    QGSMatrix RandM()
    {
        QGSMatrix m;
        for (auto& r : m.m)
            for (float& f : r)
                f = U();
        return m;
    }
    float U() { return std::uniform_real_distribution<float>(-4.0f, 4.0f)(m_rng); }
    std::mt19937 m_rng{99};
};

}  // namespace

TEST_P(RoutineForms, VectorRoutinesMatchDoubleReference)
{
    const QGSRoutineTable& t = T();
    for (int round = 0; round < 200; ++round) {
        QGSVector a = RandV(), b = RandV(), v;
        Dv da = D(a), db = D(b);
        float s = U() + 5.0f, out;
        v = a, t.VectorAdd(&v, &b);
        EXPECT_TRUE(Near(v, {da.x + db.x, da.y + db.y, da.z + db.z}));
        EXPECT_EQ(v.w, 7.0f);  // single vectors are three floats
        v = a, t.VectorSubtract(&v, &b);
        EXPECT_TRUE(Near(v, {da.x - db.x, da.y - db.y, da.z - db.z}));
        v = a, t.VectorScale(&v, s);
        EXPECT_TRUE(Near(v, {da.x * s, da.y * s, da.z * s}));
        v = a, t.VectorDivide(&v, s);
        EXPECT_TRUE(Near(v, {da.x / s, da.y / s, da.z / s}));
        double len = std::sqrt(da.x * da.x + da.y * da.y + da.z * da.z);
        t.VectorLength(&out, &a);
        EXPECT_NEAR(out, len, 1e-4 * len);
        v = a, t.VectorCross(&v, &b);
        EXPECT_TRUE(Near(v, {da.y * db.z - da.z * db.y, da.z * db.x - da.x * db.z, da.x * db.y - da.y * db.x}));
        t.VectorDot(&out, &a, &b);
        EXPECT_NEAR(out, da.x * db.x + da.y * db.y + da.z * db.z, 1e-4 * (1 + len * len));
        v = a, t.VectorNormalize(&v);
        EXPECT_TRUE(Near(v, {da.x / len, da.y / len, da.z / len}));
        v = a, kit::kPlainRoutines.VectorNegate(&v);
        EXPECT_TRUE(Near(v, {-da.x, -da.y, -da.z}));
    }
    // Slot 25 and 26 over (1, -2, 3) and (-1, 5, 0).
    QGSVector arr[2] = {{1, -2, 3, 9}, {-1, 5, 0, 9}}, r = {};
    t.VectorArrayMinimum(&r, arr, 2);
    EXPECT_EQ(r.x, -1.0f);
    EXPECT_EQ(r.y, -2.0f);
    EXPECT_EQ(r.z, 0.0f);
    EXPECT_EQ(r.w, 0.0f);
    t.VectorArrayMaximum(&r, arr, 2);
    EXPECT_EQ(r.x, 1.0f);
    EXPECT_EQ(r.y, 5.0f);
    EXPECT_EQ(r.z, 3.0f);
    QGSVector untouched = {4, 4, 4, 4};
    t.VectorArrayMinimum(&untouched, arr, 0);
    EXPECT_EQ(untouched.x, 4.0f);
    EXPECT_EQ(untouched.w, 4.0f);
}

TEST_P(RoutineForms, MatrixRoutinesMatchDoubleReference)
{
    const QGSRoutineTable& t = T();
    for (int round = 0; round < 200; ++round) {
        QGSMatrix a = RandM(), b = RandM(), m;
        double ra[3][3], rb[3][3], e[3][3];
        Ref(a, ra), Ref(b, rb);
        float s = U(), out;
        m = a, t.MatrixAdd(&m, &b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                e[i][j] = ra[i][j] + rb[i][j];
        EXPECT_TRUE(NearM(m, e));
        m = a, t.MatrixSubtract(&m, &b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                e[i][j] = ra[i][j] - rb[i][j];
        EXPECT_TRUE(NearM(m, e));
        m = a, t.MatrixScale(&m, s);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                e[i][j] = ra[i][j] * s;
        EXPECT_TRUE(NearM(m, e));
        double det = ra[0][0] * (ra[1][1] * ra[2][2] - ra[1][2] * ra[2][1]) -
                     ra[0][1] * (ra[1][0] * ra[2][2] - ra[1][2] * ra[2][0]) +
                     ra[0][2] * (ra[1][0] * ra[2][1] - ra[1][1] * ra[2][0]);
        t.MatrixDeterminant(&out, &a);
        EXPECT_NEAR(out, det, 1e-3 * (1 + std::fabs(det)));
        if (std::fabs(det) > 1.0) {
            // m x inverse(m) is the identity.
            QGSMatrix inv;
            t.MatrixInverse(&inv, &a);
            QGSMatrix prod = a;
            t.MatrixMultiply(&prod, &inv);
            const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            EXPECT_TRUE(NearM(prod, id, 1e-3));
        }
        m = a, t.MatrixMultiply(&m, &b);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                e[i][j] = ra[i][0] * rb[0][j] + ra[i][1] * rb[1][j] + ra[i][2] * rb[2][j];
        EXPECT_TRUE(NearM(m, e));
        m = b, t.MatrixMultiplyInto(&a, &m);  // m := a x b
        EXPECT_TRUE(NearM(m, e));
        double th = U(), sn = std::sin(th), cs = std::cos(th);
        m = a, t.MatrixRotateX(&m, float(sn), float(cs));
        for (int i = 0; i < 3; ++i)
            e[i][0] = ra[i][0], e[i][1] = ra[i][1] * cs - ra[i][2] * sn, e[i][2] = ra[i][1] * sn + ra[i][2] * cs;
        EXPECT_TRUE(NearM(m, e));
        m = a, t.MatrixRotateY(&m, float(sn), float(cs));
        for (int i = 0; i < 3; ++i)
            e[i][1] = ra[i][1], e[i][0] = ra[i][0] * cs - ra[i][2] * sn, e[i][2] = ra[i][0] * sn + ra[i][2] * cs;
        EXPECT_TRUE(NearM(m, e));
        m = a, t.MatrixRotateZ(&m, float(sn), float(cs));
        for (int i = 0; i < 3; ++i)
            e[i][2] = ra[i][2], e[i][0] = ra[i][0] * cs + ra[i][1] * sn, e[i][1] = ra[i][1] * cs - ra[i][0] * sn;
        EXPECT_TRUE(NearM(m, e));
        QGSVector v = RandV(), w = v;
        t.MatrixScaleColumns(&(m = a), &v);
        for (int i = 0; i < 3; ++i)
            e[i][0] = ra[i][0] * v.x, e[i][1] = ra[i][1] * v.y, e[i][2] = ra[i][2] * v.z;
        EXPECT_TRUE(NearM(m, e));
        t.MatrixTransform(&a, &w);
        Dv tv = {ra[0][0] * v.x + ra[0][1] * v.y + ra[0][2] * v.z, ra[1][0] * v.x + ra[1][1] * v.y + ra[1][2] * v.z,
                 ra[2][0] * v.x + ra[2][1] * v.y + ra[2][2] * v.z};
        EXPECT_TRUE(Near(w, tv));
        // Orient then reverse orient are each other's inverse.
        QGSVector d = RandV();
        m = a;
        t.MatrixOrient(&m, &d);
        t.MatrixReverseOrient(&m, &d);
        EXPECT_TRUE(NearM(m, ra, 1e-3));
    }
}

TEST_P(RoutineForms, TransformArrayAndForms)
{
    const QGSRoutineTable& t = T();
    QGSMatrix m = RandM();
    alignas(16) QGSVector src[40], dst[40], pl[40];
    for (auto& v : src)
        v = RandV();
    QGSVector off = {1, 2, 3, 99};
    for (std::uint32_t count : {5u, 40u}) {  // 40: non-temporal stores on aligned output
        t.MatrixTransformArray(&m, dst, src, &off, count);
        kit::kPlainRoutines.MatrixTransformArray(&m, pl, src, &off, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            EXPECT_TRUE(Near(dst[i], D(pl[i])));
            EXPECT_EQ(dst[i].w, 0.0f);
        }
    }
    t.MatrixTransformArray(&m, dst, src, nullptr, 3);
    QGSVector one = src[1];
    kit::kPlainRoutines.MatrixTransform(&m, &one);
    EXPECT_TRUE(Near(dst[1], D(one)));
    // Normalising the zero vector: the plain form leaves it unchanged.
    QGSVector zero = {0, 0, 0, 0};
    kit::kPlainRoutines.VectorNormalize(&zero);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    // Negating a matrix flips all twelve floats.
    QGSMatrix n = m;
    kit::kPlainRoutines.MatrixNegate(&n);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(n.m[i][j], -m.m[i][j]);
}

INSTANTIATE_TEST_SUITE_P(Forms, RoutineForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sse" : "Plain"; });
