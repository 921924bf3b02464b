// sin, cos and exp for the proof of work, the same to the last bit on the GPU and on the host.
// The GPU's built-in functions are only required to be within a few ulp of the true value, and one
// differing bit changes a hash, so the device computes them the way the host's maths library does:
// fma() stands exactly where that library fuses, every other operation is rounded on its own.
// One text for three compilers (zylhash_lang.h holds what they spell differently): the CPU fast path
// and the hash steps (zylhash_steps.h) include it, and the build pastes it into the OpenCL text.
#pragma once
#include "zylhash_lang.h"

// sin/cos: a 2^-7 table of sin and cos in double-double, short polynomials, Cody-Waite
// reduction below 105414336 (2^26 * 1.5707962513..., the high word 0x419921FB) and a
// 24-bits-per-entry 2/pi reduction from there.
// exp: 2^(k/128) from a table times a degree-5 polynomial.

ZYL_TABLE double zyl_sincos_table[440] = {
    0x0.0p+0, 0x0.0p+0, 0x1.0000000000000p+0, 0x0.0p+0,
    0x1.fffeaaaaeeeefp-8, -0x1.e45e2ec67b77cp-62, 0x1.fffc000155552p-1, 0x1.f4a01a0196daep-55,
    0x1.fffaaaaeeeed5p-7, -0x1.2ab639a9f0776p-63, 0x1.fff000155549fp-1, 0x1.28a28a03a5ef3p-55,
    0x1.7ff7001033255p-6, 0x1.efe2b51527336p-64, 0x1.ffdc006bff7e6p-1, 0x1.ae6dae86977bdp-55,
    0x1.ffeaaaeeee86fp-6, -0x1.cd406fb224ae2p-60, 0x1.ffc00155527d3p-1, -0x1.3b54492d89b5bp-55,
    0x1.3feb2b12d45d5p-5, 0x1.4ec54203d1c11p-60, 0x1.ff9c03414a7bap-1, 0x1.991f4be6c59bfp-57,
    0x1.7fdc01032fba9p-5, -0x1.599bdf46e997ap-59, 0x1.ff7006bfdf99fp-1, -0x1.8b3b560648d5fp-56,
    0x1.bfc6d78586dacp-5, 0x1.8e4fd03dbf236p-62, 0x1.ff3c0c8103a31p-1, 0x1.4856dbddc0e66p-56,
    0x1.ffaaaeeed4edbp-5, -0x1.2d16d32684b69p-59, 0x1.ff0015549f4d3p-1, 0x1.328387b99426fp-55,
    0x1.1fc343d808befp-4, -0x1.f3d32e6f3be4fp-58, 0x1.febc222a8ef9fp-1, 0x1.7934934f54c77p-58,
    0x1.3facb12d1755bp-4, -0x1.921915299468bp-58, 0x1.fe7034129ef6fp-1, -0x1.cbf4337c96f97p-57,
    0x1.5f911fd10b737p-4, -0x1.0184f02be9102p-58, 0x1.fe1c4c3c873ebp-1, -0x1.5a9c9057c4a02p-60,
    0x1.7f701032550e4p-4, 0x1.afc2d1800501ap-60, 0x1.fdc06bf7e6b9bp-1, 0x1.31902b535f8dbp-55,
    0x1.9f4902d55d1f9p-4, 0x1.2696d7eac1dc1p-58, 0x1.fd5c94b43e000p-1, -0x1.2e768cb4f92f9p-57,
    0x1.bf1b78568391dp-4, 0x1.e91841dea4cc8p-58, 0x1.fcf0c800e99b1p-1, 0x1.ea3d786d186acp-57,
    0x1.dee6f16c1cce6p-4, -0x1.50f8e2fb71673p-59, 0x1.fc7d078d1bc88p-1, 0x1.075d2447db685p-55,
    0x1.feaaeee86ee36p-4, -0x1.afcb2bcc6f03bp-59, 0x1.fc015527d5bd3p-1, 0x1.b68f35094efb8p-55,
    0x1.0f3378ddd71d1p-3, 0x1.d8468724f0f9ep-57, 0x1.fb7db2bfe0695p-1, 0x1.21dadf4f65ab1p-55,
    0x1.1f0d3d7afceafp-3, -0x1.6ef95099769a5p-57, 0x1.faf22263c4bd3p-1, -0x1.52ace133a2769p-58,
    0x1.2ee285e4ab88fp-3, -0x1.e4d0f05dee058p-57, 0x1.fa5ea641c36f2p-1, 0x1.04da6ed17cc7cp-59,
    0x1.3eb312c5d66cbp-3, 0x1.47d666b66cb91p-57, 0x1.f9c340a7cc428p-1, 0x1.c5b6b063b7462p-55,
    0x1.4e7ea4dc5f27bp-3, 0x1.949db2ac072fcp-58, 0x1.f91ff40374d01p-1, -0x1.7d03f4d3a9e4cp-57,
    0x1.5e44fcfa126f3p-3, -0x1.6f443063f89b6p-57, 0x1.f874c2e1eecf6p-1, -0x1.c6514e1332b16p-55,
    0x1.6e05dc05a4d4cp-3, -0x1.32c5c8b81c919p-66, 0x1.f7c1afeffde24p-1, -0x1.8f55bc47540b1p-56,
    0x1.7dc102fbaf2b5p-3, 0x1.5ab50e23c97c3p-59, 0x1.f706bdf9ece1cp-1, -0x1.698c80c36dcb4p-55,
    0x1.8d7632efaa944p-3, -0x1.20fa262cbb953p-57, 0x1.f643efeb82acdp-1, 0x1.6b00ac1fe28acp-56,
    0x1.9d252d0cec312p-3, 0x1.9c43d80b1137dp-58, 0x1.f57948cff6797p-1, 0x1.e3a0d3e03b1d4p-57,
    0x1.accdb297a0765p-3, -0x1.9883b57d6cdeap-58, 0x1.f4a6cbd1e3a79p-1, 0x1.13df0edaebb57p-55,
    0x1.bc6f84edc6199p-3, 0x1.9c1a56a7b0cabp-57, 0x1.f3cc7c3b3d16ep-1, -0x1.21a3ad28a3494p-57,
    0x1.cc0a6588289a3p-3, -0x1.868d09bc87c6bp-57, 0x1.f2ea5d753ffedp-1, 0x1.cc4215f56d583p-55,
    0x1.db9e15fb5a5d0p-3, -0x1.32e20d6cc6fc2p-57, 0x1.f20073086649fp-1, 0x1.b940416c1984bp-56,
    0x1.eb2a57f8ae5a3p-3, -0x1.0be06af572cebp-57, 0x1.f10ec09c5873bp-1, 0x1.d9072762c1283p-55,
    0x1.faaeed4f31577p-3, -0x1.15d88508e32b8p-57, 0x1.f01549f7deea1p-1, 0x1.d3c1e99e5cafdp-55,
    0x1.0515cbf65155cp-2, -0x1.9b8c29dfd8ec7p-56, 0x1.ef141300d2f26p-1, -0x1.2aa1b08ded372p-55,
    0x1.0cd00cef36436p-2, -0x1.9fb0a0c93e2b4p-56, 0x1.ee0b1fbc0f11cp-1, -0x1.bfd2380bbc3b1p-59,
    0x1.14861aa94ddebp-2, -0x1.be881b5b615a4p-57, 0x1.ecfa744d5efa1p-1, -0x1.56d0a4af541d0p-58,
    0x1.1c37d64c6b876p-2, 0x1.46076fe0dcff4p-56, 0x1.ebe214f76efa8p-1, -0x1.02f9f12ba543ep-55,
    0x1.23e52111aaf36p-2, -0x1.4f080334eff18p-56, 0x1.eac2061bbaf4fp-1, 0x1.2c1d53e94658dp-57,
    0x1.2b8ddc43eb49fp-2, 0x1.1553899f2d807p-57, 0x1.e99a4c3a7cd83p-1, -0x1.2264b1bc53ce8p-55,
    0x1.3331e94049f87p-2, 0x1.e0cb6b40c302cp-56, 0x1.e86aebf29a9edp-1, 0x1.9397afdbb58a7p-55,
    0x1.3ad129769d3d8p-2, 0x1.03d550487839ap-63, 0x1.e733ea0193d40p-1, -0x1.6428b3546ce13p-55,
    0x1.426b7e69ee697p-2, -0x1.f09c75705c59fp-56, 0x1.e5f54b436e9d0p-1, 0x1.7eb0fd02fc8bcp-55,
    0x1.4a00c9b0f3d20p-2, 0x1.823ba6bb08eadp-56, 0x1.e4af14b2a449cp-1, -0x1.68ca02e8a6833p-55,
    0x1.5190ecf68a77ap-2, 0x1.b357155eef0f3p-56, 0x1.e3614b680d6a5p-1, -0x1.27793aa015237p-56,
    0x1.591bc9fa2f597p-2, 0x1.7c74bac3fe0cbp-57, 0x1.e20bf49acd6c1p-1, -0x1.660aec7ef636bp-58,
    0x1.60a1429078775p-2, 0x1.b1fd80ba89133p-58, 0x1.e0af15a03dbcep-1, 0x1.fe8e702771ae6p-58,
    0x1.682138a38d7f7p-2, -0x1.d889202444aadp-56, 0x1.df4ab3ebd875ep-1, -0x1.e2d8a7e6736c4p-55,
    0x1.6f9b8e33a0255p-2, 0x1.42bc14ee9da0dp-56, 0x1.ddded50f228d6p-1, -0x1.e80c8d42ba2bfp-57,
    0x1.7710255764214p-2, -0x1.6ead7314bb6cep-57, 0x1.dc6b7eb995912p-1, 0x1.4b364776dcd35p-58,
    0x1.7e7ee03c86d4ep-2, -0x1.b63bcdabf5af2p-56, 0x1.daf0b6b888e83p-1, 0x1.a249e2b5e5ceap-55,
    0x1.85e7a12826949p-2, 0x1.8a40e9b5face0p-56, 0x1.d96e82f71a9dcp-1, 0x1.ff61bd5d2039dp-55,
    0x1.8d4a4a774992fp-2, 0x1.44a02ea766326p-56, 0x1.d7e4e97e17b4ap-1, -0x1.3b770352bed94p-57,
    0x1.94a6be9f546c5p-2, -0x1.69ce13e683f58p-56, 0x1.d653f073e4040p-1, -0x1.76236434bec37p-55,
    0x1.9bfce02e80510p-2, 0x1.09e39a320b0a4p-56, 0x1.d4bb9e1c619e0p-1, 0x1.f34bb77858f61p-55,
    0x1.a34c91cc50ccap-2, -0x1.a310e3b50cecdp-58, 0x1.d31bf8d8d7c06p-1, 0x1.e60dd3089cbddp-56,
    0x1.aa95b63a09277p-2, -0x1.6293eb13c0381p-57, 0x1.d1750727d94f0p-1, 0x1.0d52b1ec1a48ep-55,
    0x1.b1d8305321617p-2, -0x1.ae242cb99f519p-56, 0x1.cfc6cfa52ad9fp-1, 0x1.8b5b5508f2a0dp-55,
    0x1.b913e30dbac43p-2, -0x1.e38ad2f6c3ff1p-56, 0x1.ce115909a82e5p-1, 0x1.1f139bb31109ap-55,
    0x1.c048b17b140a3p-2, 0x1.19fe6757e9fa7p-57, 0x1.cc54aa2b2972ep-1, 0x1.4ee162ba83a98p-57,
    0x1.c7767ec7fd19ep-2, -0x1.eb14d1a3d5826p-58, 0x1.ca90c9fc67d0bp-1, -0x1.46a81485e3462p-57,
    0x1.ce9d2e3d4a51fp-2, -0x1.2fc8a12dae298p-57, 0x1.c8c5bf8ce1a84p-1, 0x1.ab3d1a1590123p-56,
    0x1.d5bca34047661p-2, 0x1.28a44a75fc29cp-56, 0x1.c6f39208be53bp-1, -0x1.741dbfbaadb42p-55,
    0x1.dcd4c15329c9ap-2, 0x1.0d4c6e171fd9ap-56, 0x1.c51a48b8b175ep-1, -0x1.1bbb43b9aa880p-57,
    0x1.e3e56c1582a69p-2, -0x1.0a4821099f88fp-58, 0x1.c339eb01ddd81p-1, -0x1.caaf5ee82c5c0p-55,
    0x1.eaee8744b05f0p-2, -0x1.789b43c9b027dp-58, 0x1.c1528065b7d50p-1, -0x1.892111312e828p-55,
    0x1.f1eff6bc4f97bp-2, 0x1.17212f8a7525cp-56, 0x1.bf641081e7536p-1, 0x1.b7bd71628a9a1p-55,
    0x1.f8e99e76abc97p-2, 0x1.9d950af2d00a3p-58, 0x1.bd6ea310294f5p-1, 0x1.31bbcc88c109dp-56,
    0x1.ffdb628d2f57ap-2, 0x1.f4a992e905b6ap-57, 0x1.bb723fe630f32p-1, 0x1.72bd2452d0a39p-56,
    0x1.0362939c69955p-1, -0x1.2d8cd78397b01p-55, 0x1.b96eeef58840ep-1, 0x1.45a3cc78fade0p-58,
    0x1.06d3686946e5bp-1, 0x1.3f5ae4538ff1bp-55, 0x1.b764b84b704c2p-1, -0x1.f5848c21b389bp-55,
    0x1.0a4021e9e1001p-1, -0x1.6f643a13914f6p-55, 0x1.b553a410c104ep-1, 0x1.8ff7947027a15p-58,
    0x1.0da8b26b5672ep-1, -0x1.a58def0bee909p-55, 0x1.b33bba89c8948p-1, 0x1.ea6a51d1f6ca9p-55,
    0x1.110d0c4b69c3bp-1, 0x1.d918998809981p-55, 0x1.b11d04162a4c6p-1, 0x1.1dd561efbc0c2p-56,
    0x1.146d21f8b7f82p-1, 0x1.bf9535e2739a8p-56, 0x1.aef78930bd275p-1, -0x1.f836279746f94p-56,
    0x1.17c8e5f2eedb0p-1, 0x1.35e57102e2488p-57, 0x1.accb526f69de5p-1, 0x1.8fb6a8dd6b6ccp-55,
    0x1.1b204acb02fddp-1, -0x1.f190c70cbb5fep-58, 0x1.aa98688308913p-1, -0x1.b83d607cd5072p-63,
    0x1.1e7343236574cp-1, 0x1.22a3fa4f41d5ap-56, 0x1.a85ed4373e02dp-1, 0x1.9be06385ec792p-57,
    0x1.21c1c1b0394cfp-1, 0x1.e5b324b23aa31p-58, 0x1.a61e9e72586afp-1, 0x1.58330e2fd453fp-55,
    0x1.250bb93788bbbp-1, 0x1.ea3d02457bccep-56, 0x1.a3d7d0352bdcfp-1, -0x1.68dbaeca19669p-55,
    0x1.28511c917a067p-1, -0x1.01df1d9a16b70p-55, 0x1.a18a729aee445p-1, 0x1.95e25736c0357p-60,
    0x1.2b91dea88421ep-1, -0x1.fa371db216ab0p-55, 0x1.9f368ed912f85p-1, -0x1.1d200c5791606p-55,
    0x1.2ecdf279a3082p-1, 0x1.d3557e0e7e37ep-55, 0x1.9cdc2e3f25e5cp-1, 0x1.3f99112993f62p-55,
    0x1.32054b148bc4fp-1, 0x1.f6b42095a135bp-55, 0x1.9a7b5a36a6514p-1, 0x1.722cfcc9fa7a9p-55,
    0x1.3537db9be0367p-1, 0x1.b327e7af040f0p-57, 0x1.98141c42e1310p-1, 0x1.d1ff80488f08dp-55,
    0x1.386597456282bp-1, -0x1.10fada93b07a8p-56, 0x1.95a67e00cb1fdp-1, -0x1.0befda21f862dp-55,
    0x1.3b8e715a2840ap-1, -0x1.97653a7d2f07ap-56, 0x1.93328926d9e92p-1, -0x1.bb77003600cdap-55,
    0x1.3eb25d36cd53ap-1, -0x1.be570e1570fc0p-58, 0x1.90b84784ddaf7p-1, -0x1.0feb10ab93b87p-56,
    0x1.41d14e4ba6790p-1, 0x1.4608fd287ecf5p-55, 0x1.8e37c303d9ad1p-1, -0x1.463a4b53d4bf8p-57,
    0x1.44eb381cf386bp-1, -0x1.3ed6c1e6a5505p-55, 0x1.8bb105a5dc900p-1, 0x1.863e03e9474c1p-55,
    0x1.48000e431159fp-1, -0x1.b194a7463ed10p-55, 0x1.89241985d871fp-1, 0x1.c48d9c413ed84p-55,
    0x1.4b0fc46aab761p-1, 0x1.0da05738cc59cp-61, 0x1.869108d77a6c6p-1, 0x1.338ffe2bfe9ddp-56,
    0x1.4e1a4e54ed51bp-1, -0x1.a492f89b7c76ap-55, 0x1.83f7dde701ca0p-1, -0x1.152cf609bc6e8p-59,
    0x1.511f9fd7b351cp-1, -0x1.5c0e861c48831p-55, 0x1.8158a31916d5dp-1, -0x1.de8b90b8228dep-57,
    0x1.541facddbb724p-1, 0x1.232c28520d391p-56, 0x1.7eb362eaa1488p-1, 0x1.a1d65a4a5959fp-58,
    0x1.571a6966d59b3p-1, 0x1.c843b4d0fb197p-58, 0x1.7c0827f09e54fp-1, -0x1.c73d6d72aee68p-57,
    0x1.5a0fc98813a12p-1, -0x1.d82e2b7d4227bp-55, 0x1.7956fcd7f6543p-1, -0x1.ab276e9d45ae4p-55,
    0x1.5cffc16bf8f0dp-1, 0x1.96cb370eb578ap-55, 0x1.769fec655211fp-1, -0x1.827d5cf8c68c5p-57,
    0x1.5fea4552a9e57p-1, 0x1.0b6cef7ee20b7p-55, 0x1.73e30174efba1p-1, -0x1.5d3ae3d94ad5fp-57,
    0x1.62cf49921ac79p-1, -0x1.edd9855b6241ap-55, 0x1.712046fa77678p-1, 0x1.425b0a5029c81p-55,
    0x1.65aec2963e755p-1, 0x1.126f96b71053cp-55, 0x1.6e57c800cf55ep-1, 0x1.60286dedbd0a6p-55,
    0x1.6888a4e134b2fp-1, -0x1.6b7d37644d5e6p-55, 0x1.6b898fa9efb5dp-1, 0x1.15ac786ccf4b2p-56,
    0x1.6b5ce50b7821ap-1, -0x1.5d5158f702e0fp-57, 0x1.68b5a92eb6253p-1, -0x1.9a91ad985f89cp-55,
    0x1.6e2b77c40bde1p-1, -0x1.0e729857fad53p-56, 0x1.65dc1fdeb8cbap-1, -0x1.97c1b47337c77p-58,
    0x1.70f451d0a8c40p-1, 0x1.97ede3885770dp-57, 0x1.62fcff20191c7p-1, 0x1.d9143895756efp-57,
    0x1.73b7680dea578p-1, -0x1.2248306dc12a2p-56, 0x1.6018526f563dfp-1, 0x1.46ca5e0e432d0p-55,
    0x1.7674af6f7b524p-1, 0x1.e9d3f94ac84a8p-56, 0x1.5d2e255f1f17ap-1, 0x1.0314104c8892bp-55,
    0x1.792c1d0041d52p-1, -0x1.abf05eeb354ebp-55, 0x1.5a3e839824077p-1, 0x1.428aa2759be62p-55,
    0x1.7bdda5e28b3c2p-1, 0x1.ad1197ccd0392p-59, 0x1.574978d8e83f2p-1, 0x1.f4714af282d23p-55,
    0x1.7e893f5037959p-1, 0x1.0eefbaa650c4cp-55, 0x1.544f10f592ca5p-1, -0x1.e7ae8e6c7a62fp-55,
    0x1.812ede9ae4ba4p-1, -0x1.7830adf402ddap-55, 0x1.514f57d7bf3dap-1, 0x1.47a108073c259p-56,
};

ZYL_TABLE double zyl_two_over_pi_24[75] = {
    10680707.0, 7228996.0, 1387004.0, 2578385.0, 16069853.0,
    12639074.0, 9804092.0, 4427841.0, 16666979.0, 11263675.0,
    12935607.0, 2387514.0, 4345298.0, 14681673.0, 3074569.0,
    13734428.0, 16653803.0, 1880361.0, 10960616.0, 8533493.0,
    3062596.0, 8710556.0, 7349940.0, 6258241.0, 3772886.0,
    3769171.0, 3798172.0, 8675211.0, 12450088.0, 3874808.0,
    9961438.0, 366607.0, 15675153.0, 9132554.0, 7151469.0,
    3571407.0, 2607881.0, 12013382.0, 4155038.0, 6285869.0,
    7677882.0, 13102053.0, 15825725.0, 473591.0, 9065106.0,
    15363067.0, 6271263.0, 9264392.0, 5636912.0, 4652155.0,
    7056368.0, 13614112.0, 10155062.0, 1944035.0, 9527646.0,
    15080200.0, 6658437.0, 6231200.0, 6832269.0, 16767104.0,
    5075751.0, 3212806.0, 1398474.0, 7579849.0, 6349435.0,
    12618859.0, 4703257.0, 12806093.0, 14477321.0, 2786137.0,
    12875403.0, 9837734.0, 14528324.0, 13719321.0, 343717.0,
};

ZYL_TABLE uint64_t zyl_exp_table[256] = {
    0x0000000000000000ull, 0x3ff0000000000000ull, 0x3c9b3b4f1a88bf6eull, 0x3feff63da9fb3335ull,
    0xbc7160139cd8dc5dull, 0x3fefec9a3e778061ull, 0xbc905e7a108766d1ull, 0x3fefe315e86e7f85ull,
    0x3c8cd2523567f613ull, 0x3fefd9b0d3158574ull, 0xbc8bce8023f98efaull, 0x3fefd06b29ddf6deull,
    0x3c60f74e61e6c861ull, 0x3fefc74518759bc8ull, 0x3c90a3e45b33d399ull, 0x3fefbe3ecac6f383ull,
    0x3c979aa65d837b6dull, 0x3fefb5586cf9890full, 0x3c8eb51a92fdeffcull, 0x3fefac922b7247f7ull,
    0x3c3ebe3d702f9cd1ull, 0x3fefa3ec32d3d1a2ull, 0xbc6a033489906e0bull, 0x3fef9b66affed31bull,
    0xbc9556522a2fbd0eull, 0x3fef9301d0125b51ull, 0xbc5080ef8c4eea55ull, 0x3fef8abdc06c31ccull,
    0xbc91c923b9d5f416ull, 0x3fef829aaea92de0ull, 0x3c80d3e3e95c55afull, 0x3fef7a98c8a58e51ull,
    0xbc801b15eaa59348ull, 0x3fef72b83c7d517bull, 0xbc8f1ff055de323dull, 0x3fef6af9388c8deaull,
    0x3c8b898c3f1353bfull, 0x3fef635beb6fcb75ull, 0xbc96d99c7611eb26ull, 0x3fef5be084045cd4ull,
    0x3c9aecf73e3a2f60ull, 0x3fef54873168b9aaull, 0xbc8fe782cb86389dull, 0x3fef4d5022fcd91dull,
    0x3c8a6f4144a6c38dull, 0x3fef463b88628cd6ull, 0x3c807a05b0e4047dull, 0x3fef3f49917ddc96ull,
    0x3c968efde3a8a894ull, 0x3fef387a6e756238ull, 0x3c875e18f274487dull, 0x3fef31ce4fb2a63full,
    0x3c80472b981fe7f2ull, 0x3fef2b4565e27cddull, 0xbc96b87b3f71085eull, 0x3fef24dfe1f56381ull,
    0x3c82f7e16d09ab31ull, 0x3fef1e9df51fdee1ull, 0xbc3d219b1a6fbffaull, 0x3fef187fd0dad990ull,
    0x3c8b3782720c0ab4ull, 0x3fef1285a6e4030bull, 0x3c6e149289cecb8full, 0x3fef0cafa93e2f56ull,
    0x3c834d754db0abb6ull, 0x3fef06fe0a31b715ull, 0x3c864201e2ac744cull, 0x3fef0170fc4cd831ull,
    0x3c8fdd395dd3f84aull, 0x3feefc08b26416ffull, 0xbc86a3803b8e5b04ull, 0x3feef6c55f929ff1ull,
    0xbc924aedcc4b5068ull, 0x3feef1a7373aa9cbull, 0xbc9907f81b512d8eull, 0x3feeecae6d05d866ull,
    0xbc71d1e83e9436d2ull, 0x3feee7db34e59ff7ull, 0xbc991919b3ce1b15ull, 0x3feee32dc313a8e5ull,
    0x3c859f48a72a4c6dull, 0x3feedea64c123422ull, 0xbc9312607a28698aull, 0x3feeda4504ac801cull,
    0xbc58a78f4817895bull, 0x3feed60a21f72e2aull, 0xbc7c2c9b67499a1bull, 0x3feed1f5d950a897ull,
    0x3c4363ed60c2ac11ull, 0x3feece086061892dull, 0x3c9666093b0664efull, 0x3feeca41ed1d0057ull,
    0x3c6ecce1daa10379ull, 0x3feec6a2b5c13cd0ull, 0x3c93ff8e3f0f1230ull, 0x3feec32af0d7d3deull,
    0x3c7690cebb7aafb0ull, 0x3feebfdad5362a27ull, 0x3c931dbdeb54e077ull, 0x3feebcb299fddd0dull,
    0xbc8f94340071a38eull, 0x3feeb9b2769d2ca7ull, 0xbc87deccdc93a349ull, 0x3feeb6daa2cf6642ull,
    0xbc78dec6bd0f385full, 0x3feeb42b569d4f82ull, 0xbc861246ec7b5cf6ull, 0x3feeb1a4ca5d920full,
    0x3c93350518fdd78eull, 0x3feeaf4736b527daull, 0x3c7b98b72f8a9b05ull, 0x3feead12d497c7fdull,
    0x3c9063e1e21c5409ull, 0x3feeab07dd485429ull, 0x3c34c7855019c6eaull, 0x3feea9268a5946b7ull,
    0x3c9432e62b64c035ull, 0x3feea76f15ad2148ull, 0xbc8ce44a6199769full, 0x3feea5e1b976dc09ull,
    0xbc8c33c53bef4da8ull, 0x3feea47eb03a5585ull, 0xbc845378892be9aeull, 0x3feea34634ccc320ull,
    0xbc93cedd78565858ull, 0x3feea23882552225ull, 0x3c5710aa807e1964ull, 0x3feea155d44ca973ull,
    0xbc93b3efbf5e2228ull, 0x3feea09e667f3bcdull, 0xbc6a12ad8734b982ull, 0x3feea012750bdabfull,
    0xbc6367efb86da9eeull, 0x3fee9fb23c651a2full, 0xbc80dc3d54e08851ull, 0x3fee9f7df9519484ull,
    0xbc781f647e5a3ecfull, 0x3fee9f75e8ec5f74ull, 0xbc86ee4ac08b7db0ull, 0x3fee9f9a48a58174ull,
    0xbc8619321e55e68aull, 0x3fee9feb564267c9ull, 0x3c909ccb5e09d4d3ull, 0x3feea0694fde5d3full,
    0xbc7b32dcb94da51dull, 0x3feea11473eb0187ull, 0x3c94ecfd5467c06bull, 0x3feea1ed0130c132ull,
    0x3c65ebe1abd66c55ull, 0x3feea2f336cf4e62ull, 0xbc88a1c52fb3cf42ull, 0x3feea427543e1a12ull,
    0xbc9369b6f13b3734ull, 0x3feea589994cce13ull, 0xbc805e843a19ff1eull, 0x3feea71a4623c7adull,
    0xbc94d450d872576eull, 0x3feea8d99b4492edull, 0x3c90ad675b0e8a00ull, 0x3feeaac7d98a6699ull,
    0x3c8db72fc1f0eab4ull, 0x3feeace5422aa0dbull, 0xbc65b6609cc5e7ffull, 0x3feeaf3216b5448cull,
    0x3c7bf68359f35f44ull, 0x3feeb1ae99157736ull, 0xbc93091fa71e3d83ull, 0x3feeb45b0b91ffc6ull,
    0xbc5da9b88b6c1e29ull, 0x3feeb737b0cdc5e5ull, 0xbc6c23f97c90b959ull, 0x3feeba44cbc8520full,
    0xbc92434322f4f9aaull, 0x3feebd829fde4e50ull, 0xbc85ca6cd7668e4bull, 0x3feec0f170ca07baull,
    0x3c71affc2b91ce27ull, 0x3feec49182a3f090ull, 0x3c6dd235e10a73bbull, 0x3feec86319e32323ull,
    0xbc87c50422622263ull, 0x3feecc667b5de565ull, 0x3c8b1c86e3e231d5ull, 0x3feed09bec4a2d33ull,
    0xbc91bbd1d3bcbb15ull, 0x3feed503b23e255dull, 0x3c90cc319cee31d2ull, 0x3feed99e1330b358ull,
    0x3c8469846e735ab3ull, 0x3feede6b5579fdbfull, 0xbc82dfcd978e9db4ull, 0x3feee36bbfd3f37aull,
    0x3c8c1a7792cb3387ull, 0x3feee89f995ad3adull, 0xbc907b8f4ad1d9faull, 0x3feeee07298db666ull,
    0xbc55c3d956dcaebaull, 0x3feef3a2b84f15fbull, 0xbc90a40e3da6f640ull, 0x3feef9728de5593aull,
    0xbc68d6f438ad9334ull, 0x3feeff76f2fb5e47ull, 0xbc91eee26b588a35ull, 0x3fef05b030a1064aull,
    0x3c74ffd70a5fddcdull, 0x3fef0c1e904bc1d2ull, 0xbc91bdfbfa9298acull, 0x3fef12c25bd71e09ull,
    0x3c736eae30af0cb3ull, 0x3fef199bdd85529cull, 0x3c8ee3325c9ffd94ull, 0x3fef20ab5fffd07aull,
    0x3c84e08fd10959acull, 0x3fef27f12e57d14bull, 0x3c63cdaf384e1a67ull, 0x3fef2f6d9406e7b5ull,
    0x3c676b2c6c921968ull, 0x3fef3720dcef9069ull, 0xbc808a1883ccb5d2ull, 0x3fef3f0b555dc3faull,
    0xbc8fad5d3ffffa6full, 0x3fef472d4a07897cull, 0xbc900dae3875a949ull, 0x3fef4f87080d89f2ull,
    0x3c74a385a63d07a7ull, 0x3fef5818dcfba487ull, 0xbc82919e2040220full, 0x3fef60e316c98398ull,
    0x3c8e5a50d5c192acull, 0x3fef69e603db3285ull, 0x3c843a59ac016b4bull, 0x3fef7321f301b460ull,
    0xbc82d52107b43e1full, 0x3fef7c97337b9b5full, 0xbc892ab93b470dc9ull, 0x3fef864614f5a129ull,
    0x3c74b604603a88d3ull, 0x3fef902ee78b3ff6ull, 0x3c83c5ec519d7271ull, 0x3fef9a51fbc74c83ull,
    0xbc8ff7128fd391f0ull, 0x3fefa4afa2a490daull, 0xbc8dae98e223747dull, 0x3fefaf482d8e67f1ull,
    0x3c8ec3bc41aa2008ull, 0x3fefba1bee615a27ull, 0x3c842b94c3a9eb32ull, 0x3fefc52b376bba97ull,
    0x3c8a64a931d185eeull, 0x3fefd0765b6e4540ull, 0xbc8e37bae43be3edull, 0x3fefdbfdad9cbe14ull,
    0x3c77893b4d91cd9dull, 0x3fefe7c1819e90d8ull, 0x3c5305c14160cc89ull, 0x3feff3c22b8f71f1ull,
};

#define ZYL_BIG 0x1.8p45
#define ZYL_HP0 0x1.921FB54442D18p0
#define ZYL_HP1 0x1.1A62633145C07p-54
#define ZYL_MP1 0x1.921FB58000000p0
#define ZYL_MP2 -0x1.DDE973C000000p-27
#define ZYL_PP3 -0x1.CB3B398000000p-55
#define ZYL_PP4 -0x1.d747f23e32ed7p-83
#define ZYL_HPINV 0x1.45F306DC9C883p-1
#define ZYL_TOINT 0x1.8p52

#define ZYL_SN3 -1.66666666666664880952546298448555E-01
#define ZYL_SN5 8.33333214285722277379541354343671E-03
#define ZYL_CS2 4.99999999999999999999950396842453E-01
#define ZYL_CS4 -4.16666666666664434524222570944589E-02
#define ZYL_CS6 1.38888874007937613028114285595617E-03

#define ZYL_S1 -0x1.5555555555555p-3
#define ZYL_S2 0x1.1111111110ECEp-7
#define ZYL_S3 -0.00019841269834414642
#define ZYL_S4 2.755729806860771e-06
#define ZYL_S5 -2.5022014848318398e-08

ZYL_HD int zyl_high_word(double x) { return (int)(zyl_bits(x) >> 32); }
ZYL_HD int zyl_low_word(double x) { return (int)(uint32_t)zyl_bits(x); }

// sin(a + da) for |a| < 0.126.
ZYL_HD double zyl_taylor_sin(double xx, double a, double da) {
    double p = fma(fma(fma(fma(ZYL_S5, xx, ZYL_S4), xx, ZYL_S3), xx, ZYL_S2), xx, ZYL_S1);
    double t = fma(fma(p, a, -(0.5 * da)), xx, da);
    return a + t;
}

// cos(x + dx), |x| below 0.855469: table point plus a short expansion around it.
ZYL_HD double zyl_do_cos(double x, double dx) {
    if (x < 0)
        dx = -dx;
    double u = ZYL_BIG + fabs(x);
    x = fabs(x) - (u - ZYL_BIG) + dx;
    double xx = x * x;
    double s = fma(x * xx, fma(xx, ZYL_SN5, ZYL_SN3), x);
    double c = xx * fma(xx, fma(xx, ZYL_CS6, ZYL_CS4), ZYL_CS2);
    int k = zyl_low_word(u) << 2;
    double sn = zyl_sincos_table[k], ssn = zyl_sincos_table[k + 1];
    double cs = zyl_sincos_table[k + 2], ccs = zyl_sincos_table[k + 3];
    double cor = fma(-sn, s, fma(-cs, c, fma(-s, ssn, ccs)));
    return cs + cor;
}

// sin(x + dx), |x| below 0.855469.
ZYL_HD double zyl_do_sin(double x, double dx) {
    double xold = x;
    if (fabs(x) < 0.126)
        return zyl_taylor_sin(x * x, x, dx);
    if (x <= 0)
        dx = -dx;
    double u = ZYL_BIG + fabs(x);
    x = fabs(x) - (u - ZYL_BIG);
    double xx = x * x;
    double s = x + fma(x * xx, fma(xx, ZYL_SN5, ZYL_SN3), dx);
    double c = fma(x, dx, xx * fma(xx, fma(xx, ZYL_CS6, ZYL_CS4), ZYL_CS2));
    int k = zyl_low_word(u) << 2;
    double sn = zyl_sincos_table[k], ssn = zyl_sincos_table[k + 1];
    double cs = zyl_sincos_table[k + 2], ccs = zyl_sincos_table[k + 3];
    double cor = fma(cs, s, fma(-sn, c, fma(s, ccs, ssn)));
    return copysign(sn + cor, xold);
}

// x = n * pi/2 + (a + da) for |x| < 105414336; returns n mod 4.
ZYL_HD int zyl_reduce_sincos(double x, double *a, double *da) {
    double t = fma(x, ZYL_HPINV, ZYL_TOINT);
    double xn = t - ZYL_TOINT;
    double y = fma(-xn, ZYL_MP2, fma(-xn, ZYL_MP1, x));
    int n = zyl_low_word(t) & 3;
    double t2 = fma(-xn, ZYL_PP3, y);
    double db = fma(-xn, ZYL_PP3, y - t2);
    double b = fma(-xn, ZYL_PP4, t2);
    db += fma(-xn, ZYL_PP4, t2 - b);
    *a = b;
    *da = db;
    return n;
}

// The last step of the large-argument reductions (zyl_reduce_large, zyl_reduce_fast): the fraction
// of a quarter turn, b + bb + bb0 + bb1 (b the halves' sum, the others its error terms), times pi/2
// as a + aa; sum, the integral quarter turns, gives the quadrant. No fma, as in the callers.
ZYL_HD int zyl_reduce_finish(double b, double bb, double bb0, double bb1, double sum, double *a, double *aa) {
    const double split = 134217729.0;
    const double hp0 = 0x1.921FB54442D18p0, hp1 = 0x1.1A62633145C07p-54;
    const double mp1 = 0x1.921FB58000000p0, mp2 = -0x1.DDE974p-27;
    double s = b + (bb + bb0 + bb1);
    double t = ((b - s) + bb) + (bb0 + bb1);
    b = s * split;
    double t1 = b - (b - s);
    double t2 = s - t1;
    b = s * hp0;
    bb = (((t1 * mp1 - b) + t1 * mp2) + t2 * mp1) + (t2 * mp2 + s * hp1 + t * hp0);
    s = b + bb;
    t = (b - s) + bb;
    *a = s;
    *aa = t;
    return ((int)sum) & 3;
}

// The same as zyl_reduce_sincos for any finite x, multiplying by 2/pi held as 24-bit pieces. No fma
// here: the splits rely on every product being rounded on its own.
ZYL_HD int zyl_reduce_large(double x, double *a, double *aa) {
    const double tm600 = 0x1p-600, t576 = 0x1p576, tm24 = 0x1p-24;
    const double big = 0x1.8p52, big1 = 0x1.8p54, split = 134217729.0;
    double r[6], s, t, sum, b, bb;
    double part_b[2], part_bb[2], part_sum[2];

    x *= tm600;
    t = x * split;
    double halves[2];
    halves[0] = t - (t - x);
    halves[1] = x - halves[0];
    for (int h = 0; h < 2; h++) {
        double xh = halves[h];
        sum = 0;
        int k = (int)((zyl_bits(xh) >> 52) & 2047);
        k = (k - 450) / 24;
        if (k < 0)
            k = 0;
        double gor = zyl_from_bits(zyl_bits(t576) - ((uint64_t)(k * 24) << 52));
        for (int i = 0; i < 6; i++) {
            r[i] = xh * zyl_two_over_pi_24[k + i] * gor;
            gor *= tm24;
        }
        for (int i = 0; i < 3; i++) {
            s = (r[i] + big) - big;
            sum += s;
            r[i] -= s;
        }
        t = 0;
        for (int i = 0; i < 6; i++)
            t += r[5 - i];
        bb = (((((r[0] - t) + r[1]) + r[2]) + r[3]) + r[4]) + r[5];
        s = (t + big) - big;
        sum += s;
        t -= s;
        b = t + bb;
        bb = (t - b) + bb;
        s = (sum + big1) - big1;
        sum -= s;
        part_b[h] = b;
        part_bb[h] = bb;
        part_sum[h] = sum;
    }
    sum = part_sum[0] + part_sum[1];
    b = part_b[0] + part_b[1];
    bb = (fabs(part_b[0]) > fabs(part_b[1])) ? (part_b[0] - b) + part_b[1] : (part_b[1] - b) + part_b[0];
    if (b > 0.5) {
        b -= 1.0;
        sum += 1.0;
    } else if (b < -0.5) {
        b += 1.0;
        sum -= 1.0;
    }
    return zyl_reduce_finish(b, bb, part_bb[0], part_bb[1], sum, a, aa);
}

// sin(n * pi/2 + a + da) for the a, da and n that a reduction gave (the cosine is n + 1's).
ZYL_HD double zyl_reduced_sin(double a, double da, int n) {
    double v = (n & 1) ? zyl_do_cos(a, da) : zyl_do_sin(a, da);
    return (n & 2) ? -v : v;
}

ZYL_HD double zyl_sin(double x) {
    int k = 0x7fffffff & zyl_high_word(x);
    double a, da;
    int n;
    if (k < 0x3e500000)
        return x;
    if (k < 0x3feb6000)
        return zyl_do_sin(x, 0);
    if (k < 0x400368fd)
        return copysign(zyl_do_cos(ZYL_HP0 - fabs(x), ZYL_HP1), x);
    if (k < 0x419921FB) {
        n = zyl_reduce_sincos(x, &a, &da);
        return zyl_reduced_sin(a, da, n);
    }
    if (k < 0x7ff00000) {
        n = zyl_reduce_large(x, &a, &da);
        return zyl_reduced_sin(a, da, n);
    }
    return x / x;
}

ZYL_HD double zyl_cos(double x) {
    int k = 0x7fffffff & zyl_high_word(x);
    double a, da;
    int n;
    if (k < 0x3e400000)
        return 1.0;
    if (k < 0x3feb6000)
        return zyl_do_cos(x, 0);
    if (k < 0x400368fd) {
        double y = ZYL_HP0 - fabs(x);
        a = y + ZYL_HP1;
        da = (y - a) + ZYL_HP1;
        return zyl_do_sin(a, da);
    }
    if (k < 0x419921FB) {
        n = zyl_reduce_sincos(x, &a, &da);
        return zyl_reduced_sin(a, da, n + 1);
    }
    if (k < 0x7ff00000) {
        n = zyl_reduce_large(x, &a, &da);
        return zyl_reduced_sin(a, da, n + 1);
    }
    return x / x;
}

// Both from one reduction; the values equal zyl_sin(x) and zyl_cos(x).
ZYL_HD void zyl_sincos(double x, double *sinval, double *cosval) {
    int k = 0x7fffffff & zyl_high_word(x);
    double a, da;
    int n;
    if (k < 0x419921FB || k >= 0x7ff00000) {
        *sinval = zyl_sin(x);
        *cosval = zyl_cos(x);
        return;
    }
    n = zyl_reduce_large(x, &a, &da);
    *sinval = zyl_reduced_sin(a, da, n);
    *cosval = zyl_reduced_sin(a, da, n + 1);
}

// exp for the finite arguments below 512 in magnitude that the hash produces (sin + cos lies in
// [-sqrt 2, sqrt 2]); others fall back to the built-in.
ZYL_HD double zyl_exp(double x) {
    const double inv_ln2_n = 0x1.71547652b82fep0 * 128;
    const double shift = 0x1.8p52;
    const double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;
    const double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
    const double c2 = 0x1.ffffffffffdbdp-2, c3 = 0x1.555555555543cp-3;
    const double c4 = 0x1.55555cf172b91p-5, c5 = 0x1.1111167a4d017p-7;
    uint32_t abstop = (uint32_t)(zyl_bits(x) >> 52) & 0x7ff;
    if (abstop - 0x3c9u >= 0x408u - 0x3c9u) {
        if (abstop - 0x3c9u >= 0x80000000u)
            return 1.0 + x;
        return exp(x);
    }
    double kd = fma(inv_ln2_n, x, shift);
    uint64_t ki = zyl_bits(kd);
    kd -= shift;
    double r = fma(kd, neg_ln2_lo_n, fma(kd, neg_ln2_hi_n, x));
    uint64_t idx = 2 * (ki % 128);
    uint64_t top = ki << 45;
    double tail = zyl_from_bits(zyl_exp_table[idx]);
    uint64_t sbits = zyl_exp_table[idx + 1] + top;
    double r2 = r * r;
    double tmp = fma(r2 * r2, fma(r, c5, c4), fma(r2, fma(r, c3, c2), tail + r));
    double scale = zyl_from_bits(sbits);
    return fma(scale, tmp, scale);
}

// ---- The same results for the hash's arguments, with fewer branches ----
// The hash takes sine and cosine of arguments from about 1e8 to 1.2e17, all of them past the
// Cody-Waite limit. The routines below repeat zyl_reduce_large, zyl_do_sin, zyl_do_cos and zyl_exp
// operation for operation, in the same order, specialised to the fast range 105414336 <= |x| < 2^74
// (high words 0x419921FB to 0x448FFFFF): the loops unrolled, the table offset fixed by the range,
// and each branch's arms both computed and one selected. Outside that range they hand over to the
// general routines above.

// zyl_two_over_pi_24[j] * 2^(-24 (j + 1)): each a 24-bit integer times a power of two, so exact.
ZYL_TABLE double zyl_two_over_pi_scaled[7] = {
    0x1.45f306p-1, 0x1.b93910p-26, 0x1.529fc0p-52, 0x1.3abe88p-75,
    0x1.ea69bap-97, 0x1.81b6c4p-121, 0x1.2b3278p-145,
};

// Whether x is in the fast range: the general reduction's large-argument range, below 2^74.
ZYL_HD int zyl_in_fast_range(double x) {
    int k = 0x7fffffff & zyl_high_word(x);
    return k >= 0x419921FB && k < 0x44900000;
}

// One half of the split argument in zyl_reduce_large, table offset k. There every product is
// (x 2^-600 * T[k+i]) * 2^(576 - 24 (k+i)); here x * T'[k+i] with T' the scaled table. All values
// stay normal in this range (|x half| >= 2^-26, products >= 2^-150), where scaling by a power of
// two commutes with rounding, so each r[i] and everything after it is the same double.
ZYL_HD void zyl_reduce_half(double xh, int k, double *part_b, double *part_bb, double *part_sum) {
    const double big = 0x1.8p52, big1 = 0x1.8p54;
    double r0 = xh * zyl_two_over_pi_scaled[k];
    double r1 = xh * zyl_two_over_pi_scaled[k + 1];
    double r2 = xh * zyl_two_over_pi_scaled[k + 2];
    double r3 = xh * zyl_two_over_pi_scaled[k + 3];
    double r4 = xh * zyl_two_over_pi_scaled[k + 4];
    double r5 = xh * zyl_two_over_pi_scaled[k + 5];
    double s0 = (r0 + big) - big;
    double sum = 0.0 + s0;
    r0 -= s0;
    double s1 = (r1 + big) - big;
    sum += s1;
    r1 -= s1;
    double s2 = (r2 + big) - big;
    sum += s2;
    r2 -= s2;
    double t = (((((0.0 + r5) + r4) + r3) + r2) + r1) + r0;
    double bb = (((((r0 - t) + r1) + r2) + r3) + r4) + r5;
    double s = (t + big) - big;
    sum += s;
    t -= s;
    double b = t + bb;
    bb = (t - b) + bb;
    s = (sum + big1) - big1;
    sum -= s;
    *part_b = b;
    *part_bb = bb;
    *part_sum = sum;
}

// zyl_reduce_large for zyl_in_fast_range(x). The general routine's offset k = (e - 450) / 24
// (e the biased exponent of the scaled half) is 0 for the low half, below 2^49 here, and for the
// high half 0 below 2^51 and 1 from there to 2^74. The high half reaches 2^51 exactly when
// |x| >= 2^51 - 2^24 (the split rounds x to 26 bits, monotonically), so k is known from x at once.
ZYL_HD int zyl_reduce_fast(double x, double *a, double *aa) {
    const double split = 134217729.0, big = 0x1.8p52;
    double t = x * split;
    double hi = t - (t - x);
    double lo = x - hi;
    double b0, bb0, sum0, b1, bb1, sum1;
    zyl_reduce_half(hi, fabs(x) >= 0x1.ffffffcp+50 ? 1 : 0, &b0, &bb0, &sum0);
    zyl_reduce_half(lo, 0, &b1, &bb1, &sum1);
    double sum = sum0 + sum1;
    double b = b0 + b1;
    // The general code takes (b0 - b) + b1 or (b1 - b) + b0 by which of b0, b1 is larger: the
    // rounding error of b0 + b1, exact in either case. The order-free form gives the same double
    // (+0 where the error is zero, as both do).
    double b1_part = b - b0;
    double bb = (b0 - (b - b1_part)) + (b1 - b1_part);
    // b -= 1 where b > 0.5, b += 1 where b < -0.5, and sum the opposite way. |b| < 1.5 (each half's
    // b lies within 0.5 + 2^-50), so that step is b's nearest integer with ties to even: 0 at
    // b = +-0.5, as the general code leaves those. x - 0 = x and x - (-1) = x + 1 exactly; sum is
    // an integer that only its low bits leave.
    double step = (b + big) - big;
    b = b - step;
    sum = sum + step;
    return zyl_reduce_finish(b, bb, bb0, bb1, sum, a, aa);
}

ZYL_TABLE double zyl_signs[2] = {1.0, -1.0};

// Every value zyl_reduced_sin may take for one reduced argument (|x| < 0.855469), without a branch:
// zyl_do_sin(x, dx) and zyl_do_cos(x, dx) at once, sharing the table point, and the sine's
// short-argument series (used where |x| < 0.126) beside its table form, for zyl_pick_reduced_sin.
ZYL_HD void zyl_reduced_forms(double x, double dx, double *series_sin, double *table_sin, double *cosval) {
    double ax = fabs(x);
    double u = ZYL_BIG + ax;
    double xt = ax - (u - ZYL_BIG);
    int k = zyl_low_word(u) << 2;
    double sn = zyl_sincos_table[k], ssn = zyl_sincos_table[k + 1];
    double cs = zyl_sincos_table[k + 2], ccs = zyl_sincos_table[k + 3];

    // -dx as dx * -1 (exact, zeros included), by index: a conditional expression may become a
    // branch on the sign, which is random.
    double dxs = dx * zyl_signs[x <= 0];
    double xx = xt * xt;
    double s = xt + fma(xt * xx, fma(xx, ZYL_SN5, ZYL_SN3), dxs);
    double c = fma(xt, dxs, xx * fma(xx, fma(xx, ZYL_CS6, ZYL_CS4), ZYL_CS2));
    double cor = fma(cs, s, fma(-sn, c, fma(s, ccs, ssn)));
    *table_sin = copysign(sn + cor, x);
    *series_sin = zyl_taylor_sin(x * x, x, dx);

    double xc = xt + dx * zyl_signs[x < 0];
    xx = xc * xc;
    s = fma(xc * xx, fma(xx, ZYL_SN5, ZYL_SN3), xc);
    c = xx * fma(xx, fma(xx, ZYL_CS6, ZYL_CS4), ZYL_CS2);
    cor = fma(-sn, s, fma(-cs, c, fma(-s, ssn, ccs)));
    *cosval = cs + cor;
}

// Weights of (series sine, table sine, cosine) for sin, cos, -sin, -cos: table form first, then
// the short-argument one.
ZYL_TABLE double zyl_quadrant_weights[24] = {
    0.0, 1.0, 0.0,  0.0, 0.0, 1.0,  0.0, -1.0, 0.0,  0.0, 0.0, -1.0,
    1.0, 0.0, 0.0,  0.0, 0.0, 1.0,  -1.0, 0.0, 0.0,  0.0, 0.0, -1.0,
};

// zyl_reduced_sin(a, da, n) from zyl_reduced_forms's values, `short_arg` being |a| < 0.126: one value
// times +-1 plus the others times 0, which is exactly the chosen value with its sign (none is zero:
// the reduced argument of a nonzero double is not zero, and its cosine is above 0.7).
ZYL_HD double zyl_pick_reduced_sin(double series_sin, double table_sin, double cosval, int short_arg, int n) {
    int q = ((short_arg ? 4 : 0) + (n & 3)) * 3;
    return fma(series_sin, zyl_quadrant_weights[q],
               fma(table_sin, zyl_quadrant_weights[q + 1], cosval * zyl_quadrant_weights[q + 2]));
}

// zyl_sin(x), the same double for every x; branch-free in the fast range.
ZYL_HD double zyl_sin_fast(double x) {
    if (!zyl_in_fast_range(x))
        return zyl_sin(x);
    double a, da, series, table, cv;
    int n = zyl_reduce_fast(x, &a, &da);
    zyl_reduced_forms(a, da, &series, &table, &cv);
    return zyl_pick_reduced_sin(series, table, cv, fabs(a) < 0.126, n);
}

// zyl_sincos(x), the same doubles for every x; branch-free in the fast range.
ZYL_HD void zyl_sincos_fast(double x, double *sinval, double *cosval) {
    if (!zyl_in_fast_range(x)) {
        zyl_sincos(x, sinval, cosval);
        return;
    }
    double a, da, series, table, cv;
    int n = zyl_reduce_fast(x, &a, &da);
    zyl_reduced_forms(a, da, &series, &table, &cv);
    int short_arg = fabs(a) < 0.126;
    *sinval = zyl_pick_reduced_sin(series, table, cv, short_arg, n);
    *cosval = zyl_pick_reduced_sin(series, table, cv, short_arg, n + 1);
}

// exp(sin x + cos x), the hash's medium family, as zyl_sincos then zyl_exp give it. The sum lies
// in [-1.5, 1.5], where zyl_exp's branches fall through (bar a sum under 2^-54, where it adds 1).
ZYL_HD double zyl_exp_sin_plus_cos(double x) {
    double s, c;
    zyl_sincos_fast(x, &s, &c);
    return zyl_exp(s + c);
}
